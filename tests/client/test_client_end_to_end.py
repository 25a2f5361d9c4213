"""What travels end to end through `KavrenClient.execute` besides the answer's text (the requests
the loopback Ollama, chat-completions and Messages API servers receive, the metrics, the
routing), and the provider keys searched for in every logger's records, refused hooks included.
tests/providers/test_end_to_end.py has the answers of each provider."""

import logging

import pytest

from fakes.openai_api import API_KEY as OPENAI_KEY
from kavren.models.base import ModelType

CLAUDE_KEY = "sk-ant-e2e-5Jd8Pq1Xv3Nz-never-shown"
HAIKU = "claude-3-haiku-20240307"


@pytest.fixture
def client(make_client):
    return make_client()


@pytest.mark.parametrize("stream", [False, True])
async def test_ollama(client, ollama_api, stream):
    assert await client.hook_model(ModelType.OLLAMA, "llama2", endpoint=ollama_api.url) is True
    # no model type: the routing's default rule picks the local model
    result = await client.execute("Say hello", parameters={"stream": stream})
    assert result["model_id"] == "ollama:llama2"
    assert result["response"] == "Hello, world!"
    [body] = ollama_api.api.requests
    assert (body["model"], body["prompt"], body["stream"]) == ("llama2", "Say hello", stream)
    if not stream:
        assert result["metrics"]["output_tokens"] == 4


async def test_ollama_options_reach_the_server(client, ollama_api):
    await client.hook_model(ModelType.OLLAMA, "mistral:7b", endpoint=ollama_api.url)
    result = await client.execute("Say hello", model_type=ModelType.OLLAMA,
                                  parameters={"max_tokens": 2, "temperature": 0.5})
    assert result["response"] == "Hello,"
    assert ollama_api.api.requests[-1]["options"] == {"num_predict": 2, "temperature": 0.5}


@pytest.mark.parametrize("stream", [False, True])
async def test_openai(client, openai_api, stream):
    assert await client.hook_model(ModelType.OPENAI, "gpt-4", api_key=OPENAI_KEY) is True
    result = await client.execute("Who are you?", model_type=ModelType.OPENAI,
                                  parameters={"stream": stream})
    assert result["model_id"] == "openai:gpt-4"
    assert result["response"] == "Hello from GPT"
    body = openai_api.requests[-1].body
    assert body["messages"] == [{"role": "user", "content": "Who are you?"}]
    assert bool(body.get("stream")) is stream


@pytest.mark.parametrize("stream", [False, True])
async def test_claude(client, messages_api, stream):
    from fakes.messages_api import Events, Text

    assert await client.hook_model(ModelType.CLAUDE, HAIKU, api_key=CLAUDE_KEY) is True
    messages_api.reset()
    messages_api.reply(Events(["Bonjour", " le", " monde"]) if stream else Text("Bonjour le monde"))
    result = await client.execute("Salut", model_type=ModelType.CLAUDE, parameters={"stream": stream})
    assert result["model_id"] == "claude:%s" % HAIKU
    assert result["response"] == "Bonjour le monde"
    assert result["metrics"]["model_name"] == HAIKU
    [body] = messages_api.bodies
    assert body["messages"] == [{"role": "user", "content": "Salut"}]


async def test_a_failing_claude_request_raises_its_error(client, messages_api):
    from fakes.messages_api import Status

    from kavren.client import ExecutionError

    await client.hook_model(ModelType.CLAUDE, HAIKU, api_key=CLAUDE_KEY)
    messages_api.reply(Status(529, "Overloaded", "overloaded_error"))
    with pytest.raises(ExecutionError, match="Overloaded"):
        await client.execute("Salut", model_type=ModelType.CLAUDE)


async def test_the_routing_sends_cloud_targets_to_openai(client, ollama_api, openai_api):
    from doubles import Monitor

    class Busy(Monitor):
        async def check(self, prompt=None):
            return {"target": "cloud", "state": "constrained", "reason": "CPU busy"}

    await client.hook_model(ModelType.OLLAMA, "llama2", endpoint=ollama_api.url)
    await client.hook_model(ModelType.OPENAI, "gpt-4", api_key=OPENAI_KEY)
    client.hook_agent(Busy())
    result = await client.execute("Route me")
    assert result["model_id"] == "openai:gpt-4" and result["response"] == "Hello from GPT"
    assert result["agents_check"] == {"resource_monitor": {
        "target": "cloud", "state": "constrained", "reason": "CPU busy"}}


async def test_provider_keys_are_found_nowhere(client, make_client, home, caplog, ollama_api, openai_api,
                                               messages_api):
    from fakes.messages_api import Status

    from kavren.client import ExecutionError

    caplog.set_level(logging.DEBUG)
    keys = [OPENAI_KEY, CLAUDE_KEY]
    returned, errors = [], []
    returned.append(await client.hook_model(ModelType.OLLAMA, "llama2", endpoint=ollama_api.url))
    returned.append(await client.hook_model(ModelType.OPENAI, "gpt-4", api_key=OPENAI_KEY))
    returned.append(await client.hook_model(ModelType.CLAUDE, HAIKU, api_key=CLAUDE_KEY))
    # refused on the way: a key the provider rejects, a model it does not have
    returned.append(await client.hook_model(ModelType.OPENAI, "gpt-4", api_key=OPENAI_KEY + "x"))
    returned.append(await client.hook_model(ModelType.OPENAI, "gpt-5-unknown", api_key=OPENAI_KEY))
    for model_type in (ModelType.OLLAMA, ModelType.OPENAI, ModelType.CLAUDE):
        for stream in (False, True):
            returned.append(await client.execute("hi", model_type=model_type, parameters={"stream": stream}))
    messages_api.reply(Status(401, "invalid x-api-key", "authentication_error"))
    try:
        await client.execute("hi", model_type=ModelType.CLAUDE)
    except ExecutionError as error:
        errors.append(error)
    returned.append(client.list_models())
    for type_value, name in [("openai", "gpt-4"), ("claude", HAIKU), ("ollama", "llama2")]:
        returned.append(client.get_model(type_value, name))
    other = make_client()
    returned.append(other.get_model("claude", HAIKU))
    returned.append(await client.get_connectivity_metrics())
    await client.shutdown()

    assert returned[:5] == [True, True, True, False, False] and errors
    assert returned[-5]["api_key"] is True  # stored, and only said to be
    config = (home / ".kavren" / "config.yaml").read_text()
    texts = {
        "config.yaml": config,
        "log records": "\n".join(r.getMessage() + (r.exc_text or "") for r in caplog.records),
        "returned values": repr(returned),
        "error texts": "\n".join(repr(e) + str(e) for e in errors),
    }
    for key in keys:
        for where, text in texts.items():
            assert key not in text, "a provider key in the %s" % where
    # the search looks where the failures and the models went, and finds keys where they belong
    assert "claude-3-haiku-20240307" in config and "gpt-4" in config
    assert "Failed to create model: ModelType.OPENAI:gpt-4" in texts["log records"]
    assert "invalid x-api-key" in texts["error texts"]
    credentials = (home / ".kavren" / "config.credentials.yaml").read_text()
    assert all(key in credentials for key in keys)
