"""Connectivity metrics, the requirement check and shutdown of the client foundation."""

import asyncio

import pytest

from doubles import Agent, Link, Model, Monitor, MonitoringLink, recording, settle
from kavren.models.base import ModelType

METRICS = {"connection_type": "wifi", "latency": 12.5, "packet_loss": 0.0, "bandwidth": 80.0, "timestamp": 1.0}


@pytest.fixture
def client(fundor, monkeypatch):
    calls = []
    monkeypatch.setattr(fundor, "ConfigManager", recording(calls, "ConfigManager"))
    monkeypatch.setattr(fundor, "SessionManager", recording(calls, "SessionManager"))
    return fundor.KavrenFundor(config_path="config.yaml")


def put_model(client, model):
    """A model as hook_model leaves it, without the factory."""
    client.models["%s:%s" % (model.model_type.value, model.model_name)] = model
    client.execution_manager.register_model(model)
    return model


# --- get_connectivity_metrics -------------------------------------------------------------------

class FalseLink(Link):
    def __bool__(self):
        return False


# the walk stops at the first connectivity agent, even one that tests false
@pytest.mark.parametrize("agents", [[], [Monitor()], [Agent("plain")],
                                    [FalseLink("false"), Link("second", metrics=METRICS)]])
async def test_no_connectivity_agent(client, log, agents):
    for agent in agents:
        client.hook_agent(agent)
    log.clear()
    assert await client.get_connectivity_metrics() is None
    assert log.records() == [("WARNING", "No connectivity agent found")]
    assert all(agent.measured == 0 for agent in agents if isinstance(agent, Link))
    await settle()


async def test_the_first_connectivity_agent_is_measured_and_its_dictionary_returned(client, log):
    first, second = Link("first", metrics=METRICS), Link("second", metrics={"latency": 1})
    client.hook_agent(Monitor())
    client.hook_agent(first)
    client.hook_agent(second)
    log.clear()
    assert await client.get_connectivity_metrics() is METRICS
    assert (first.measured, second.measured) == (1, 0)
    assert log.records() == []
    await settle()


async def test_a_resource_monitor_that_also_measures_counts(client):
    both = MonitoringLink(metrics=METRICS)
    client.hook_agent(both)
    assert await client.get_connectivity_metrics() is METRICS
    await settle()


async def test_no_metrics_is_nothing_without_a_record(client, log):
    client.hook_agent(Link(metrics=None))
    log.clear()
    assert await client.get_connectivity_metrics() is None
    assert log.records() == []
    await settle()


class Metrics(dict):
    pass


@pytest.mark.parametrize("metrics, text", [
    (RuntimeError("probe failed"), "probe failed"),
    ([1, 2], "connectivity metrics must be a dict, not list"),
    ("fast", "connectivity metrics must be a dict, not str"),
    (Metrics(latency=1), "connectivity metrics must be a dict, not Metrics"),
])
async def test_a_failed_measurement_is_one_error_record_and_nothing(client, log, metrics, text):
    client.hook_agent(Link(metrics=metrics))
    log.clear()
    assert await client.get_connectivity_metrics() is None
    assert log.records() == [("ERROR", "Error getting connectivity metrics: " + text)]
    await settle()


async def test_a_cancelled_measurement_passes_unlogged(client, log):
    client.hook_agent(Link(metrics=asyncio.CancelledError()))
    log.clear()
    with pytest.raises(asyncio.CancelledError):
        await client.get_connectivity_metrics()
    assert log.records() == []
    await settle()


# --- _validate_requirements ---------------------------------------------------------------------

LOCAL = "Local model not hooked. Hook an Ollama model first"
CLOUD = "Cloud model not hooked. Hook an OpenAI or Claude model first"
MONITOR = "No monitoring agent attached. Hook either ResourceMonitor or ConnectivityAgent first"


@pytest.mark.parametrize("flags, message", [
    ((), LOCAL),
    (("_has_cloud_model", "_has_resource_monitor"), LOCAL),
    (("_has_local_model",), CLOUD),
    (("_has_local_model", "_has_connectivity_monitor"), CLOUD),
    (("_has_local_model", "_has_cloud_model"), MONITOR),
    (("_has_local_model", "_has_cloud_model", "_has_connectivity_monitor"), None),
    (("_has_local_model", "_has_cloud_model", "_has_resource_monitor"), None),
])
async def test_requirements(client, log, flags, message):
    for flag in flags:
        setattr(client, flag, True)
    if message is None:
        assert await client._validate_requirements() is None
    else:
        with pytest.raises(RuntimeError) as caught:
            await client._validate_requirements()
        assert str(caught.value) == message
    assert log.records() == []


async def test_requirements_hold_through_hooking_and_after_shutdown(client, fundor, monkeypatch):
    class Factory:
        async def create_model(self, config):
            return Model(config["type"], config["name"])

    client.model_factory = Factory()
    await client.hook_model(ModelType.OLLAMA, "llama2")
    await client.hook_model(ModelType.CLAUDE, "claude-3-haiku-20240307")
    client.hook_agent(Link())
    await settle()
    await client._validate_requirements()
    await client.shutdown()
    assert client.models == {} and client.agents == {}
    await client._validate_requirements()


# --- shutdown -----------------------------------------------------------------------------------

async def test_one_model_then_one_agent(client, log):
    events = []
    model = put_model(client, Model(ModelType.OLLAMA, "llama2", events=events))
    agent = Link(events=events)
    client.hook_agent(agent)
    await settle()
    log.clear()
    assert await client.shutdown() is None
    assert events == ["model llama2", "agent connectivity_monitor"]
    assert log.records() == [("INFO", "Shutdown model: ollama:llama2"),
                             ("INFO", "Shutdown agent: connectivity_monitor")]
    assert client.models == {} and client.agents == {}
    # the execution core keeps its references, the flags keep their values
    assert client.execution_manager.models[ModelType.OLLAMA] == {"llama2": model}
    assert client.execution_manager.agents == [agent]
    assert client._has_connectivity_monitor is True


async def test_a_failing_model_stays_and_the_next_one_is_shut_down(client, log):
    bad = put_model(client, Model(ModelType.OLLAMA, "bad", shutdown_error=OSError("socket stuck")))
    put_model(client, Model(ModelType.OPENAI, "good"))
    await client.shutdown()
    assert log.records() == [("ERROR", "Error shutting down model ollama:bad: socket stuck"),
                             ("INFO", "Shutdown model: openai:good")]
    assert client.models == {"ollama:bad": bad}
    log.clear()
    bad.shutdown_error = None
    await client.shutdown()  # tried again
    assert log.records() == [("INFO", "Shutdown model: ollama:bad")] and client.models == {}


async def test_a_failing_agent_stays(client, log):
    bad, good = Agent("bad", shutdown_error=ValueError("busy")), Agent("good")
    client.hook_agent(bad)
    client.hook_agent(good)
    await settle()
    log.clear()
    await client.shutdown()
    assert log.records() == [("ERROR", "Error shutting down agent bad: busy"), ("INFO", "Shutdown agent: good")]
    assert client.agents == {"bad": bad}


async def test_a_shutdown_that_is_no_coroutine_operation_is_that_entrys_failure(client, log):
    class Plain:
        model_type, model_name = ModelType.OLLAMA, "plain"

        def shutdown(self):
            return None

    client.models["ollama:plain"] = Plain()
    await client.shutdown()
    [(level, message)] = log.records()
    assert level == "ERROR" and message.startswith("Error shutting down model ollama:plain: ")
    assert list(client.models) == ["ollama:plain"]


async def test_with_nothing_hooked_nothing_is_logged(client, log):
    await client.shutdown()
    await client.shutdown()
    assert log.records() == []


async def test_entries_hooked_or_removed_while_it_runs(client, log):
    gate = asyncio.Event()
    events = []
    put_model(client, Model(ModelType.OLLAMA, "first", gate=gate, events=events))
    put_model(client, Model(ModelType.OLLAMA, "gone", events=events))
    task = asyncio.ensure_future(client.shutdown())
    await settle()
    late_model = Model(ModelType.OLLAMA, "late", events=events)
    client.models["ollama:late"] = late_model
    late_agent = Agent("late", events=events)
    client.hook_agent(late_agent)
    gate.set()
    await settle()
    await task
    assert events == ["model first", "model gone", "agent late"]
    assert client.models == {"ollama:late": late_model} and client.agents == {}
    # an entry that someone else removed meanwhile makes its own removal fail
    log.clear()
    gate.clear()
    put_model(client, Model(ModelType.OLLAMA, "taken", gate=gate))
    task = asyncio.ensure_future(client.shutdown())
    await settle()
    del client.models["ollama:taken"]
    gate.set()
    await task
    assert ("ERROR", "Error shutting down model ollama:taken: 'ollama:taken'") in log.records()


async def test_cancelled_while_shutting_down_leaves_the_rest(client, log):
    gate = asyncio.Event()
    first = put_model(client, Model(ModelType.OLLAMA, "first", gate=gate))
    second = put_model(client, Model(ModelType.OLLAMA, "second"))
    client.hook_agent(Agent("agent"))
    await settle()
    log.clear()
    task = asyncio.ensure_future(client.shutdown())
    await settle()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert client.models == {"ollama:first": first, "ollama:second": second}
    assert list(client.agents) == ["agent"] and second.shutdowns == 0
    assert log.records() == []
