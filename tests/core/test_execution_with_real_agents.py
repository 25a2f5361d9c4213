"""The execution core with the package's own resource monitor, connectivity agent, policy and
action: the connectivity agent probes TCP servers that the test starts on 127.0.0.1."""

import asyncio
import socket

import pytest

from execution_doubles import EchoModel
from kavren.agents.connectivity import ConnectivityAgent
from kavren.agents.resource_monitor import ResourceMonitor
from kavren.agents.resource_monitor.policies import ResourceState
from kavren.models.base import ModelType


@pytest.fixture
async def loopback_port():
    async def accept(reader, writer):
        writer.close()

    server = await asyncio.start_server(accept, "127.0.0.1", 0)
    try:
        yield server.sockets[0].getsockname()[1]
    finally:
        server.close()
        await server.wait_closed()


@pytest.fixture
def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def served(manager):
    manager.register_model(EchoModel(ModelType.OLLAMA, "llama"))
    manager.register_model(EchoModel(ModelType.OPENAI, "gpt"))
    return manager


def hook(manager, port):
    manager.register_agent(ResourceMonitor(name="resources"))
    manager.register_agent(ConnectivityAgent(name="link", endpoints=["127.0.0.1:%d" % port], check_interval=0))


async def test_a_reachable_endpoint_leaves_the_choice_to_the_resource_finding(served, loopback_port):
    hook(served, loopback_port)
    result = await served.execute("hello")
    resource, connectivity = result["agent_checks"]
    assert resource["agent"] == "resource_monitor"
    assert resource["result"]["state"] in {state.value for state in ResourceState}
    assert connectivity["agent"] == "connectivity_monitor"
    routing = result["routing_decision"]
    assert routing["connectivity_routing"]["target"] == "cloud"
    assert result["connectivity_metrics"]["packet_loss"] == 0
    expected = "openai:gpt" if routing["resource_routing"]["target"] == "cloud" else "ollama:llama"
    assert result["model_id"] == expected
    assert result["response"] == {"response": "echo:hello"}


async def test_an_unreachable_endpoint_keeps_the_prompt_local(served, closed_port, exec_log):
    hook(served, closed_port)
    result = await served.execute("hello")
    assert result["routing_decision"]["connectivity_routing"]["state"] == "disconnected"
    assert result["connectivity_metrics"]["packet_loss"] == 100
    assert result["model_id"] == "ollama:llama"
    assert ("INFO", "Selecting local model due to connectivity state: DISCONNECTED") in exec_log()
