"""ClaudeModel.generate against the real SDK and the fake Messages API."""

import anthropic
import pytest

from fakes.messages_api import Body, Content, Status, Text

from kavren.monitoring.metrics import PerformanceMetrics

HAIKU = "claude-3-haiku-20240307"
OPUS = "claude-3-opus-20240229"
NOT_READY = "Model not initialized. Call initialize() first."

# Some SDK releases warn about requests that name older Claude models.
pytestmark = pytest.mark.filterwarnings("ignore:The model .* is deprecated:DeprecationWarning")


def user(text):
    return {"role": "user", "content": text}


async def test_refused_before_initialize_and_after_shutdown(make_model, api, claude_log):
    model = make_model()
    with pytest.raises(RuntimeError) as info:
        await model.generate("hello")
    assert str(info.value) == NOT_READY

    model.is_ready = True
    await model.shutdown()
    claude_log.clear()
    with pytest.raises(RuntimeError, match="^Model not initialized"):
        await model.generate("hello")

    assert api.requests == []
    assert claude_log.records() == []


async def test_generate_returns_the_reply_and_its_metrics(ready_model, api, sdk_calls, encoding, claude_log):
    calls = sdk_calls(ready_model)
    api.reply(Text("Hello there, friend."))

    result = await ready_model.generate("Say hello")

    assert list(result) == ["response", "metrics"]
    assert result["response"] == "Hello there, friend."
    metrics = result["metrics"]
    assert metrics["model_name"] == HAIKU
    assert metrics["model_type"] == "claude"
    assert metrics["input_tokens"] == len(encoding.encode("Say hello"))
    assert metrics["output_tokens"] == len(encoding.encode("Hello there, friend."))
    assert calls.calls == [("create", [("model", HAIKU), ("messages", [user("Say hello")]), ("max_tokens", 4096)])]
    assert api.bodies == [{"max_tokens": 4096, "messages": [user("Say hello")], "model": HAIKU}]
    assert claude_log.records() == []
    assert not hasattr(ready_model, "last_metrics")


@pytest.mark.parametrize("extra, keywords, body", [
    ({"max_tokens": 77}, ["model", "messages", "max_tokens"], {"max_tokens": 77}),
    ({"stream": False}, ["model", "messages", "max_tokens", "stream"], {"stream": False}),
    ({"model": OPUS}, ["model", "messages", "max_tokens"], {"model": OPUS}),
    ({"messages": [user("replaced")]}, ["model", "messages", "max_tokens"], {"messages": [user("replaced")]}),
    ({"system": "Be brief.", "stop_sequences": ["END"], "max_tokens": 5},
     ["model", "messages", "max_tokens", "system", "stop_sequences"],
     {"system": "Be brief.", "stop_sequences": ["END"], "max_tokens": 5}),
    ({"metadata": {"user_id": "u-1"}, "request_id": "r-9"}, ["model", "messages", "max_tokens", "metadata"],
     {"metadata": {"user_id": "u-1"}}),
])
async def test_extra_keywords_replace_in_place_or_follow(ready_model, api, sdk_calls, extra, keywords, body):
    calls = sdk_calls(ready_model)

    result = await ready_model.generate("prompt", **extra)

    assert calls.keywords() == keywords
    sent = api.bodies[-1]
    for key, value in body.items():
        assert sent[key] == value
    assert "request_id" not in sent
    # The metrics name the object's model even when the request named another.
    assert result["metrics"]["model_name"] == HAIKU


@pytest.mark.parametrize("call", [
    lambda m: m.generate("p", "req-1"),
    lambda m: m.generate("p", request_id="req-1"),
])
async def test_request_id_reaches_the_collector_never_the_request(ready_model, api, sdk_calls, call):
    calls = sdk_calls(ready_model)

    result = await call(ready_model)

    assert "request_id" not in calls.kwargs()
    assert "request_id" not in api.bodies[-1]
    recorded = ready_model.metrics_collector.get_metrics("req-1")
    assert isinstance(recorded, PerformanceMetrics)
    assert recorded.to_dict() == result["metrics"]


@pytest.mark.parametrize("request_id", ["", None])
async def test_no_request_id_nothing_collected(ready_model, request_id):
    await ready_model.generate("p", request_id=request_id)
    assert len(ready_model.metrics_collector) == 0


async def test_context_keyword_goes_into_the_request_unchanged(ready_model, api, sdk_calls, claude_log):
    # generate has no context parameter of its own: the keyword is the caller's, handed to the SDK,
    # whose create() does not know it.
    calls = sdk_calls(ready_model)
    context = [{"role": "assistant", "content": "x"}]

    with pytest.raises(TypeError, match="context"):
        await ready_model.generate("p", context=context)

    assert calls.keywords() == ["model", "messages", "max_tokens", "context"]
    assert calls.kwargs()["context"] is context
    assert api.requests == []
    [(level, message)] = claude_log.records()
    assert level == "ERROR" and message.startswith("Error generating response: ")


@pytest.mark.parametrize("reply, error", [
    (Content([]), IndexError),
    (Content([{"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": {}}]), AttributeError),
    (Body({"unexpected": "shape"}), TypeError),
    (Body(None), AttributeError),
    (Status(400, "max_tokens: too large"), anthropic.BadRequestError),
    (Status(401, "invalid x-api-key", "authentication_error"), anthropic.AuthenticationError),
])
async def test_failures_are_logged_once_and_reraised(ready_model, api, claude_log, reply, error):
    api.reply(reply)

    with pytest.raises(error) as info:
        await ready_model.generate("p", request_id="r-1")

    assert claude_log.records() == [("ERROR", "Error generating response: %s" % info.value)]
    assert len(ready_model.metrics_collector) == 0
    assert ready_model.is_ready is True


async def test_generate_after_a_failure_works_again(ready_model, api):
    api.reply(Status(400), Text("fine"))
    with pytest.raises(anthropic.BadRequestError):
        await ready_model.generate("p")
    assert (await ready_model.generate("p"))["response"] == "fine"


async def test_special_token_text_in_prompt_and_reply(ready_model, api, encoding):
    prompt = "Explain what <|endoftext|> means."
    reply = "It is spelled <|endoftext|> and <|fim_middle|>."
    api.reply(Text(reply))

    result = await ready_model.generate(prompt)

    assert result["response"] == reply
    assert result["metrics"]["input_tokens"] == len(encoding.encode_ordinary(prompt))
    assert result["metrics"]["output_tokens"] == len(encoding.encode_ordinary(reply))
    assert api.bodies[-1]["messages"] == [user(prompt)]


@pytest.mark.parametrize("args, kwargs, name", [
    ((123,), {}, "prompt"),
    ((None,), {}, "prompt"),
    (("p",), {"request_id": 7}, "request_id"),
    (("p", b"id"), {}, "request_id"),
])
def test_wrong_types_are_refused_by_the_call(ready_model, api, args, kwargs, name):
    # Raised by the call itself: no coroutine is created, so nothing is left unawaited.
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type" % name):
        ready_model.generate(*args, **kwargs)
    assert api.requests == []


def test_extra_positional_arguments_are_refused(ready_model):
    with pytest.raises(TypeError):
        ready_model.generate("p", "rid", "surplus")


async def test_the_key_is_never_shown(make_model, api, api_key, caplog):
    """Across success and every kind of failure: no log record, message or attribute holds the key."""
    import logging

    caplog.set_level(logging.DEBUG)
    errors = []
    model = make_model()
    api.reply(Status(401, "invalid x-api-key", "authentication_error"))
    assert await model.initialize() is False
    assert await model.initialize() is True
    api.reply(Status(400), Content([]))
    for _ in range(2):
        try:
            await model.generate("p")
        except Exception as exc:
            errors.append(exc)
    api.reply(Status(403, "forbidden", "permission_error"))
    chunks = []
    stream = model.generate_streaming("p")
    chunks.append(await stream.__anext__())
    try:
        await stream.__anext__()
    except Exception as exc:
        errors.append(exc)
    try:
        make_model("claude-2")
    except ValueError as exc:
        errors.append(exc)
    await model.shutdown()

    assert len(errors) == 4
    assert chunks[0].startswith("\nError: ")
    assert any(api_key in v for v in api.requests[0].headers.values())  # the SDK did send it
    texts = [r.getMessage() for r in caplog.records] + [str(e) for e in errors] + chunks
    assert all(api_key not in t for t in texts)
    for name, value in vars(model).items():
        if name != "client":  # the SDK's own object keeps the key to authenticate
            assert api_key not in repr(value), name
    assert all(not (isinstance(v, str) and api_key in v) for v in vars(model).values())
