"""kavren.cli.utils: the runner of a command's coroutine."""

import asyncio
import os

import pytest

from kavren.cli import utils


def test_the_runner_runs_the_coroutine_function_to_completion():
    async def run():
        await asyncio.sleep(0)
        return "done"

    assert utils.handle_async_command(run) == "done"


@pytest.mark.parametrize("error", [SystemExit(1), KeyboardInterrupt(), ValueError("plain")])
def test_the_runner_lets_every_error_through(error):
    async def run():
        raise error

    with pytest.raises(type(error)):
        utils.handle_async_command(run)


def test_clients_set_up_by_the_command_are_shut_down_on_its_loop(monkeypatch):
    shut = []

    class Client:
        async def shutdown(self):
            shut.append(asyncio.get_running_loop())

    async def run():
        utils._clients.get().append(Client())
        raise SystemExit(1)

    with pytest.raises(SystemExit):
        utils.handle_async_command(run)
    assert len(shut) == 1 and shut[0].is_closed()
    assert utils._clients.get() is None


def test_background_work_left_by_the_command_never_starts_after_it():
    events = []

    async def initialize():
        events.append("initialised")

    class Client:
        async def shutdown(self):
            events.append("shut down")

    async def run():
        asyncio.get_running_loop().create_task(initialize())
        utils._clients.get().append(Client())

    utils.handle_async_command(run)
    assert events == ["shut down"]


@pytest.fixture
def stored(_home):
    """The user's config.yaml, through the real configuration manager."""
    from kavren.config.manager import ConfigManager

    return ConfigManager(str(_home / ".kavren" / "config.yaml"))


async def test_set_up_client_is_ready_and_asks_no_server(stored, ollama_api, openai_api):
    from kavren.agents.connectivity import ConnectivityAgent
    from kavren.agents.resource_monitor import ResourceMonitor
    from kavren.client import KavrenClient
    from kavren.models.base import ModelType

    stored.add_model("ollama", "llama2", endpoint=ollama_api.url)
    stored.add_model("openai", "gpt-4", api_key="sk-test-stored-key")
    asked = (len(ollama_api.paths), len(openai_api.requests))

    client = await utils.setup_client()
    try:
        assert isinstance(client, KavrenClient)
        assert list(client.models) == ["ollama:llama2", "openai:gpt-4"]
        assert client.models["ollama:llama2"].base_url == ollama_api.url
        assert client.models["openai:gpt-4"].base_url == openai_api.url
        assert client._has_local_model and client._has_cloud_model
        registry = client.execution_manager.models
        assert registry[ModelType.OLLAMA]["llama2"] is client.models["ollama:llama2"]
        assert [type(a) for a in client.agents.values()] == [ResourceMonitor, ConnectivityAgent]
        assert client._has_resource_monitor and client._has_connectivity_monitor
        await asyncio.sleep(0)  # the agents' initialisation runs
        assert (len(ollama_api.paths), len(openai_api.requests)) == asked
    finally:
        await client.shutdown()


async def test_a_model_hooked_after_set_up_uses_the_same_factory(stored, ollama_api):
    stored.add_model("ollama", "llama2", endpoint=ollama_api.url)
    client = await utils.setup_client()
    try:
        factory = client.model_factory
        assert await client.hook_model(model_type=client.models["ollama:llama2"].model_type,
                                       model_name="mistral:7b", endpoint=ollama_api.url)
        assert client.model_factory is factory
        assert stored.list_models() == {"ollama": ["llama2", "mistral:7b"]}
    finally:
        await client.shutdown()


async def test_set_up_with_no_configuration_leaves_everything_untouched(_home):
    client = await utils.setup_client()
    try:
        assert client.models == {}
        assert not hasattr(client, "model_factory")
        assert not (_home / ".kavren" / "config.yaml").exists()
    finally:
        await client.shutdown()


@pytest.mark.parametrize(
    "entry, problem",
    [
        ("models:\n  mainframe:\n    big-iron: {api_key: false}\n", "unknown model type 'mainframe'"),
        # config.yaml says a key is stored, but the credentials file holds none.
        ("models:\n  openai:\n    gpt-4: {api_key: true}\n",
         "model 'openai:gpt-4' has no provider key in {credentials}"),
    ],
)
async def test_a_stored_model_that_cannot_be_set_up_names_the_file(stored, entry, problem):
    os.makedirs(os.path.dirname(stored.config_path))
    with open(stored.config_path, "w") as config:
        config.write(entry)
    with pytest.raises(ValueError) as failed:
        await utils.setup_client()
    problem = problem.format(credentials=stored.credentials_path)
    assert str(failed.value) == "%s: %s" % (stored.config_path, problem)


async def test_a_stored_model_whose_class_refuses_it_names_the_file_and_the_model(stored):
    stored.add_model("claude", "claude-0-made-up", api_key="sk-ant-test-key")
    with pytest.raises(ValueError) as failed:
        await utils.setup_client()
    text = str(failed.value)
    assert text.startswith("%s: model 'claude:claude-0-made-up' cannot be set up: " % stored.config_path)
    assert "sk-ant-test-key" not in text
