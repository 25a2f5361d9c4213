"""Real models, made by the real factory, answering through `KavrenClient.execute` from the
loopback servers; and the provider keys used on the way found nowhere they must not be."""

import logging

import pytest

from fakes.messages_api import Status as MessagesStatus
from fakes.openai_api import API_KEY as OPENAI_KEY
from fakes.openai_api import Status as OpenAIStatus
from kavren.models.base import ModelType

CLAUDE_KEY = "sk-ant-e2e-5Lr8Wq3Nz1Kx-secret"
HAIKU = "claude-3-haiku-20240307"


@pytest.fixture
async def client(tmp_path, monkeypatch):
    from kavren.client import KavrenClient

    monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)
    client = KavrenClient(config_path=str(tmp_path / "config.yaml"))
    yield client
    await client.shutdown()


@pytest.fixture
def providers(ollama_api, openai_api, messages_api):
    """What to hook for each model type, and the text its fake answers with."""
    return {
        ModelType.OLLAMA: (("llama2",), {"endpoint": ollama_api.url}, "Hello, world!"),
        ModelType.OPENAI: (("gpt-4",), {"api_key": OPENAI_KEY}, "Hello from GPT"),
        ModelType.CLAUDE: ((HAIKU,), {"api_key": CLAUDE_KEY}, "ok"),
    }


@pytest.mark.parametrize("model_type", [ModelType.OLLAMA, ModelType.OPENAI, ModelType.CLAUDE])
@pytest.mark.parametrize("stream", [False, True])
async def test_execute_through_each_provider(client, providers, model_type, stream):
    args, keywords, answer = providers[model_type]
    assert await client.hook_model(model_type, *args, **keywords) is True
    model_id = "%s:%s" % (model_type.value, args[0])
    result = await client.execute("Why is the sky blue?", model_type=model_type,
                                  parameters={"stream": stream})
    assert (result["model_id"], result["response"]) == (model_id, answer)


async def test_an_unrouted_prompt_goes_to_the_local_model(client, providers):
    for model_type in (ModelType.OPENAI, ModelType.OLLAMA):
        args, keywords, _ = providers[model_type]
        assert await client.hook_model(model_type, *args, **keywords) is True
    result = await client.execute("hi")
    assert (result["model_id"], result["response"]) == ("ollama:llama2", "Hello, world!")


async def test_a_model_the_server_lacks_is_not_hooked(client, ollama_api):
    assert await client.hook_model(ModelType.OLLAMA, "phi3", endpoint=ollama_api.url) is False
    assert client.models == {} and client.list_models() == {}


async def test_the_keys_are_found_nowhere_but_the_credentials_file(client, providers, openai_api,
                                                                    messages_api, caplog, tmp_path):
    caplog.set_level(logging.DEBUG, logger="kavren")
    keys = (OPENAI_KEY, CLAUDE_KEY)
    shown = []
    for model_type in (ModelType.OPENAI, ModelType.CLAUDE):
        args, keywords, _ = providers[model_type]
        assert await client.hook_model(model_type, *args, **keywords) is True
        shown.append(await client.execute("hi", model_type=model_type))
        shown.append(await client.execute("hi", model_type=model_type, parameters={"stream": True}))
        shown.append(client.get_model(model_type.value, args[0]))
    shown.append(client.list_models())
    # Failures: one server echoes the key back in its error, the other refuses the request.
    openai_api.reply(OpenAIStatus(500, "upstream rejected %s" % OPENAI_KEY))
    messages_api.reply(MessagesStatus(500, "overloaded", "api_error"))
    for model_type in (ModelType.OPENAI, ModelType.CLAUDE):
        with pytest.raises(Exception) as caught:
            await client.execute("hi", model_type=model_type)
        shown.append(str(caught.value))
    assert "upstream rejected ***" in shown[-2]
    # A key is wrong: hooking fails, and says so without the key.
    openai_api.api_key = "sk-other"
    try:
        assert await client.hook_model(ModelType.OPENAI, "gpt-3.5-turbo", api_key=OPENAI_KEY) is False
    finally:
        openai_api.api_key = OPENAI_KEY
    config_text = (tmp_path / "config.yaml").read_text()
    records = [record.getMessage() for record in caplog.records]
    for key in keys:
        assert key not in config_text
        assert not [text for text in records if key in text]
        assert not [value for value in shown if key in repr(value)]
    credentials = (tmp_path / "config.credentials.yaml").read_text()
    assert all(key in credentials for key in keys)


async def test_a_broken_config_yaml_fails_the_hook_by_name_and_is_kept(client, ollama_api,
                                                                       tmp_path, caplog):
    path = tmp_path / "config.yaml"
    path.write_text("models:\n  ollama: [llama2\n")
    assert await client.hook_model(ModelType.OLLAMA, "llama2", endpoint=ollama_api.url) is False
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert any(text.startswith("Error hooking model llama2: %s: not valid YAML" % path)
               for text in errors), errors
    assert path.read_text() == "models:\n  ollama: [llama2\n"
