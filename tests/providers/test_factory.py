"""The model factory: validation first, then the model of the configured type, ready or None."""

import json
import logging
import os
import subprocess
import sys

import pytest

from fakes.openai_api import API_KEY as OPENAI_KEY
from kavren.models.base import ModelType
from kavren.models.factory import ModelFactory

CLAUDE_KEY = "sk-ant-factory-9Tq4Wm2Zx7Lp-secret"
HAIKU = "claude-3-haiku-20240307"
LOGGER = "kavren.models.factory"


@pytest.fixture
async def created():
    """Creates models through a fresh factory and shuts every one down after the test."""
    models = []

    async def create(config):
        model = await ModelFactory().create_model(config)
        if model is not None:
            models.append(model)
        return model

    yield create
    for model in models:
        await model.shutdown()


def factory_log(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("model_type", [ModelType.OLLAMA, "ollama"])
async def test_ollama_model_arrives_ready(created, ollama_api, model_type, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    model = await created({"type": model_type, "name": "llama2", "endpoint": ollama_api.url})
    assert type(model).__name__ == "OllamaModel" and model.is_ready
    assert (model.model_type, model.model_name) == (ModelType.OLLAMA, "llama2")
    assert (await model.generate("hi"))["response"] == "Hello, world!"
    assert ("INFO", "Created model: ollama:llama2") in factory_log(caplog)
    # The validator's check and the model's own initialisation each listed the models.
    assert ollama_api.paths == ["/api/tags", "/api/tags", "/api/generate"]


async def test_openai_model_arrives_ready(created, openai_api):
    model = await created({"type": ModelType.OPENAI, "name": "gpt-4", "api_key": OPENAI_KEY})
    assert type(model).__name__ == "OpenAIModel" and model.is_ready
    assert model.base_url == openai_api.url
    stream = model.generate_streaming("hi", stream=True)
    assert "".join([p async for p in stream]) == "Hello from GPT"


async def test_claude_model_arrives_ready(created, messages_api):
    model = await created({"type": ModelType.CLAUDE, "name": HAIKU, "api_key": CLAUDE_KEY,
                           "max_tokens": 64})
    assert type(model).__name__ == "ClaudeModel" and model.is_ready
    assert model.max_tokens == 64
    assert messages_api.bodies[-1]["messages"][0]["content"] == "Test message for initialization"


@pytest.mark.parametrize("config, findings", [
    ({"type": ModelType.OPENAI, "name": "gpt-99"},
     ["Invalid model configuration openai:gpt-99: Unsupported openai model: gpt-99",
      "Invalid model configuration openai:gpt-99: API key is required"]),
    ({"type": ModelType.CLAUDE, "name": HAIKU, "api_key": OPENAI_KEY},
     ["Invalid model configuration claude:%s: Invalid Claude API key format" % HAIKU]),
    ({"type": "llama", "name": "x"},
     ["Invalid model configuration custom:x: Invalid model type: 'llama' is not a valid "
      "ModelType"]),
    ({"type": ModelType.OLLAMA, "name": ""},
     ["Invalid model configuration ollama:: Model name is required"]),
])
async def test_invalid_configurations_are_refused_with_each_finding_logged(
        created, openai_api, messages_api, config, findings, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert await created(config) is None
    assert factory_log(caplog) == [("ERROR", text) for text in findings]
    assert openai_api.requests == [] and messages_api.requests == []


async def test_an_unreachable_ollama_server_is_refused(created, caplog):
    from fakes.ollama import closed_port

    endpoint = "http://127.0.0.1:%d" % closed_port()
    assert await created({"type": ModelType.OLLAMA, "name": "llama2", "endpoint": endpoint}) is None
    assert any(level == "ERROR" and "Failed to connect to Ollama server" in text
               for level, text in factory_log(caplog))


async def test_a_model_that_does_not_become_ready_is_released(created, ollama_api, monkeypatch,
                                                              caplog):
    from kavren.models.ollama import OllamaModel

    shut = []
    real = OllamaModel.shutdown

    async def shutdown(self):
        shut.append(self.model_name)
        await real(self)

    monkeypatch.setattr(OllamaModel, "shutdown", shutdown)
    assert await created({"type": ModelType.OLLAMA, "name": "mistral",
                          "endpoint": ollama_api.url}) is None
    assert shut == ["mistral"]
    assert ("ERROR", "Model ollama:mistral did not become ready") in factory_log(caplog)


async def test_a_wrong_key_refused_by_the_provider_never_shows(created, openai_api, messages_api,
                                                               caplog):
    from fakes.messages_api import Status as MessagesStatus

    caplog.set_level(logging.DEBUG)
    wrong_openai = "sk-wrong-Hj3Kd8Wq2Pz5-openai"
    assert await created({"type": ModelType.OPENAI, "name": "gpt-4",
                          "api_key": wrong_openai}) is None
    messages_api.reply(MessagesStatus(401, "invalid x-api-key", "authentication_error"))
    assert await created({"type": ModelType.CLAUDE, "name": HAIKU, "api_key": CLAUDE_KEY}) is None
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "status 401" in text and "invalid x-api-key" in text
    assert wrong_openai not in text and CLAUDE_KEY not in text


async def test_a_cancelled_creation_releases_the_model(ollama_api, monkeypatch):
    import asyncio

    from kavren.models.ollama import OllamaModel

    started, released = asyncio.Event(), []

    async def initialize(self):
        started.set()
        await asyncio.Event().wait()

    async def shutdown(self):
        released.append(self.model_name)

    monkeypatch.setattr(OllamaModel, "initialize", initialize)
    monkeypatch.setattr(OllamaModel, "shutdown", shutdown)
    task = asyncio.ensure_future(ModelFactory().create_model(
        {"type": ModelType.OLLAMA, "name": "llama2", "endpoint": ollama_api.url}))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert released == ["llama2"]


async def test_custom_models_have_no_class(created, caplog):
    assert await created({"type": ModelType.CUSTOM, "name": "mine"}) is None
    assert ("ERROR", "No model class for model type custom") in factory_log(caplog)


async def test_a_builder_that_raises_is_logged_without_the_key(ollama_api, caplog):
    factory = ModelFactory()

    def broken(config):
        raise RuntimeError("cannot build with %s" % config["api_key"])

    factory.builders[ModelType.OLLAMA] = broken
    config = {"type": ModelType.OLLAMA, "name": "llama2", "endpoint": ollama_api.url,
              "api_key": "ollama-key-Ry6Tn1"}
    assert await factory.create_model(config) is None
    assert ("ERROR", "Error creating model ollama:llama2: cannot build with ***") in factory_log(caplog)


async def test_config_must_be_a_dictionary():
    with pytest.raises(TypeError):
        await ModelFactory().create_model([("type", "ollama")])


def test_nothing_heavy_is_imported_until_a_model_is_created(monkeypatch):
    monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)
    code = """
import asyncio, json, sys
from kavren.cli import main
from kavren.client import KavrenClient
from kavren.models.factory import ModelFactory

for command in (["sessions", "list"], ["sessions", "create"], ["models", "list"],
                ["models", "info", "--type", "ollama", "--name", "llama2"]):
    try:
        main.main(command)
    except SystemExit:
        pass

async def use_a_client():
    client = KavrenClient()  # in the test's own home folder
    client.model_factory = ModelFactory()
    await client.list_sessions(5)
    client.list_models()
    await client.shutdown()

asyncio.run(use_a_client())
print(json.dumps({name: name in sys.modules for name in
                  ("aiohttp", "anthropic", "kavren.models.validation", "kavren.models.claude",
                   "kavren.models.ollama", "kavren.models.openai")}))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ), cwd=os.path.dirname(__file__))
    assert "New session created: " in out.stdout
    assert not any(json.loads(out.stdout.splitlines()[-1]).values()), out.stdout
