"""The Ollama and OpenAI models against loopback servers that speak their providers' APIs."""

import json
import logging

import pytest

from fakes.openai_api import API_KEY, RawStream, Status
from kavren.models.base import BaseModel, ModelType
from kavren.models.ollama import OllamaModel
from kavren.models.openai import DEFAULT_BASE_URL, OpenAIModel


@pytest.fixture
async def make(ollama_api, openai_api):
    """Builds an uninitialised model of either provider, pointed at its fake; every model built
    is shut down (its HTTP session closed) when the test ends."""
    made = []

    def build(kind, name=None, **kwargs):
        if kind == "ollama":
            model = OllamaModel(name or "llama2", endpoint=ollama_api.url, **kwargs)
        else:
            model = OpenAIModel(name or "gpt-4", kwargs.pop("api_key", API_KEY), **kwargs)
        made.append(model)
        return model

    yield build
    for model in made:
        await model.shutdown()


@pytest.fixture
def ready(make):
    async def build(kind, **kwargs):
        model = make(kind, **kwargs)
        assert await model.initialize() is True
        return model

    return build


PROVIDERS = ["ollama", "openai"]
ANSWERS = {"ollama": "Hello, world!", "openai": "Hello from GPT"}


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_generate_plain_and_streamed(ready, kind):
    model = await ready(kind)
    assert isinstance(model, BaseModel) and model.is_ready
    result = await model.generate("Why is the sky blue?")
    assert result["response"] == ANSWERS[kind]
    assert result["metrics"]["output_tokens"] > 0
    assert result["metrics"]["model_type"] == kind
    stream = model.generate_streaming("Why?", stream=True)
    assert "".join([piece async for piece in stream]) == ANSWERS[kind]


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_request_id_files_the_metrics(ready, kind):
    model = await ready(kind)
    await model.generate("hi", request_id="r-1")
    assert model.metrics_collector.get_metrics("r-1").output_tokens > 0


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_not_ready_models_refuse(make, kind):
    model = make(kind)
    with pytest.raises(RuntimeError, match="not initialized"):
        await model.generate("hi")
    stream = model.generate_streaming("hi")  # the call itself returns the iterator
    with pytest.raises(RuntimeError, match="not initialized"):
        await stream.__anext__()


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_prompt_type_is_checked_at_the_call(make, kind):
    model = make(kind)
    with pytest.raises(TypeError):
        model.generate_streaming(None)
    with pytest.raises(TypeError):
        await model.generate(42)


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_shutdown_closes_and_initialize_reopens(ready, kind, caplog):
    model = await ready(kind)
    session = model._session
    caplog.set_level(logging.INFO)
    await model.shutdown()
    assert session.closed and not model.is_ready
    assert await model.initialize() is True
    assert (await model.generate("again"))["response"] == ANSWERS[kind]
    await model.shutdown()
    await model.shutdown()  # twice is harmless


async def test_ollama_parameters_become_options(ready, ollama_api):
    model = await ready("ollama")
    result = await model.generate("hi", max_tokens=2, temperature=0.1, system="be brief",
                                  stream=False, request_id="x")
    assert result["response"] == "Hello,"
    body = ollama_api.api.requests[-1]
    assert body == {"model": "llama2", "prompt": "hi", "stream": False, "system": "be brief",
                    "options": {"num_predict": 2, "temperature": 0.1}}


async def test_ollama_tagged_and_untagged_names(make):
    assert await make("ollama", name="llama2:latest").initialize() is True
    assert await make("ollama", name="mistral:7b").initialize() is True


async def test_ollama_endpoint_with_a_trailing_slash(ollama_api):
    model = OllamaModel("llama2", endpoint=ollama_api.url + "/")
    try:
        assert await model.initialize() is True
        assert (await model.generate("hi"))["response"] == "Hello, world!"
    finally:
        await model.shutdown()
    assert ollama_api.paths == ["/api/tags", "/api/generate"]


async def test_ollama_model_missing_on_server_is_not_ready(make, caplog):
    model = make("ollama", name="mistral")  # the server has mistral:7b only
    assert await model.initialize() is False
    assert not model.is_ready
    assert "Ollama model mistral is not available on" in caplog.text


async def test_ollama_unreachable_server_is_logged_false(caplog):
    from fakes.ollama import closed_port

    model = OllamaModel("llama2", endpoint="http://127.0.0.1:%d" % closed_port())
    assert await model.initialize() is False
    assert "Error initializing Ollama model llama2" in caplog.text
    await model.shutdown()


async def test_ollama_errors_carry_the_servers_message(ready, ollama_api):
    model = await ready("ollama")
    ollama_api.api.models = []  # the model was removed after hooking
    with pytest.raises(RuntimeError, match='status 404: model "llama2" not found'):
        await model.generate("hi")
    with pytest.raises(RuntimeError, match="status 404"):
        [p async for p in model.generate_streaming("hi")]


async def test_ollama_error_line_in_a_stream_raises(ready, ollama_api):
    from fakes.ollama import Raw

    model = await ready("ollama")
    ollama_api.reply(Raw(b'{"response": "par", "done": false}\n{"error": "out of memory"}\n',
                         content_type="application/x-ndjson"))
    stream = model.generate_streaming("hi")
    assert await stream.__anext__() == "par"
    with pytest.raises(RuntimeError, match="out of memory"):
        await stream.__anext__()


async def test_ollama_long_last_line_and_split_chunks(ready, ollama_api):
    from fakes.ollama import Raw

    model = await ready("ollama")
    final = {"response": "", "done": True, "context": list(range(60000))}  # about 400 KB
    body = b'{"response": "a", "done": false}\r\n{"response": "b", "done": false}\n'
    ollama_api.reply(Raw(body + json.dumps(final).encode(), content_type="application/x-ndjson"))
    assert [p async for p in model.generate_streaming("hi")] == ["a", "b"]


@pytest.mark.parametrize("kind", PROVIDERS)
async def test_a_reply_that_is_not_json_is_named(ready, ollama_api, openai_api, kind):
    from fakes.ollama import Raw
    from fakes.threaded import RawStream

    model = await ready(kind)
    if kind == "ollama":
        ollama_api.reply(Raw(b"<html>proxy login</html>", content_type="text/html"))
    else:
        openai_api.reply(RawStream("<html>proxy login</html>"))
    with pytest.raises(RuntimeError, match="sent a reply that is not JSON"):
        await model.generate("hi")


async def test_openai_parameters_pass_through(ready, openai_api):
    model = await ready("openai")
    await model.generate("hi", max_tokens=5, temperature=0.3, stream=False, request_id="r")
    body = openai_api.bodies[-1]
    assert body == {"model": "gpt-4", "messages": [{"role": "user", "content": "hi"}],
                    "max_tokens": 5, "temperature": 0.3}
    [p async for p in model.generate_streaming("hi", stream=True)]
    assert openai_api.bodies[-1]["stream"] is True


def test_openai_base_url_comes_from_the_environment(monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/")
    assert OpenAIModel("gpt-4", API_KEY).base_url == "http://127.0.0.1:9/v1"
    monkeypatch.delenv("OPENAI_BASE_URL")
    assert OpenAIModel("gpt-4", API_KEY).base_url == DEFAULT_BASE_URL  # no request is made


@pytest.mark.parametrize("events, expected", [
    # Several data lines of one event are joined by line feeds before parsing.
    ('data: {"choices": [{"delta":\ndata:  {"content": "a"}}]}\n\ndata: [DONE]\n\n', ["a"]),
    # Comments, other fields and CR LF line ends are ignored; nothing after [DONE] is read.
    (': keep-alive\r\nevent: chunk\r\ndata: {"choices": [{"delta": {"content": "b"}}]}\r\n\r\n'
     'data: [DONE]\r\n\r\ndata: {"choices": [{"delta": {"content": "late"}}]}\n\n', ["b"]),
    # A stream that ends without a blank line still delivers its last event.
    ('data: {"choices": [{"delta": {"content": "c"}}]}', ["c"]),
])
async def test_openai_event_stream_parsing(ready, openai_api, events, expected):
    model = await ready("openai")
    openai_api.reply(RawStream(events))
    assert [p async for p in model.generate_streaming("hi")] == expected


async def test_openai_error_event_in_a_stream_raises(ready, openai_api):
    model = await ready("openai")
    openai_api.reply(RawStream('data: {"choices": [{"delta": {"content": "x"}}]}\n\n'
                               'data: {"error": {"message": "overloaded"}}\n\n'))
    stream = model.generate_streaming("hi")
    assert await stream.__anext__() == "x"
    with pytest.raises(RuntimeError, match="overloaded"):
        await stream.__anext__()


async def test_openai_failures_never_carry_the_key(make, ready, openai_api, caplog):
    caplog.set_level(logging.DEBUG)
    wrong = "sk-wrong-Zr8Kq1Xv5Np0-do-not-leak"
    model = make("openai", api_key=wrong)
    assert await model.initialize() is False
    assert "status 401" in caplog.text
    good = await ready("openai")
    openai_api.reply(Status(500, "server echoed %s back" % API_KEY))
    with pytest.raises(RuntimeError) as caught:
        await good.generate("hi")
    assert "server echoed *** back" in str(caught.value)
    for text in (caplog.text, str(caught.value), repr(good), repr(model)):
        assert wrong not in text and API_KEY not in text


async def test_openai_unknown_model_is_not_ready(make, caplog):
    model = make("openai", name="gpt-unknown")
    assert await model.initialize() is False
    assert "The model 'gpt-unknown' does not exist" in caplog.text


def test_model_types():
    assert OllamaModel("x").model_type is ModelType.OLLAMA
    assert OpenAIModel("x", API_KEY).model_type is ModelType.OPENAI
