import asyncio
import ipaddress
import logging
import socket
import sys
import time

import pytest

import kavren.agents.connectivity as connectivity
from kavren.agents.base import BaseAgent
from kavren.agents.connectivity import BaseConnectivityAgent, ConnectivityAgent
from kavren.agents.connectivity.actions import ConnectivityAction
from kavren.agents.connectivity.policies import (
    ConnectionTarget,
    ConnectivityPolicy,
    ConnectivityPolicyResult,
    ConnectivityState,
)

METRIC_KEYS = {"connection_type", "latency", "packet_loss", "bandwidth", "timestamp"}


@pytest.fixture(autouse=True)
def connections(monkeypatch):
    """Records every connection attempt and refuses any that would leave this machine."""
    attempts = []
    real_open_connection = asyncio.open_connection

    async def loopback_only(host, port, **kwargs):
        attempts.append((host, port))
        if not ipaddress.ip_address(host).is_loopback:
            raise AssertionError("test tried to reach %s:%s" % (host, port))
        return await real_open_connection(host, port, **kwargs)

    monkeypatch.setattr(asyncio, "open_connection", loopback_only)
    monkeypatch.delenv(connectivity.ENDPOINTS_ENV, raising=False)
    return attempts


@pytest.fixture
async def server():
    """A TCP server on 127.0.0.1 that counts the connections it accepts."""
    accepted = []

    async def accept(reader, writer):
        accepted.append(writer.get_extra_info("peername"))
        writer.close()

    tcp = await asyncio.start_server(accept, "127.0.0.1", 0)
    tcp.accepted = accepted
    tcp.endpoint = "127.0.0.1:%d" % tcp.sockets[0].getsockname()[1]
    yield tcp
    tcp.close()
    await tcp.wait_closed()


async def accepted_count(server, expected):
    """The number of accepted connections once `expected` have arrived (or a second passed)."""
    deadline = time.monotonic() + 1.0
    while len(server.accepted) < expected and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.01)  # room for a surplus connection to show up
    return len(server.accepted)


@pytest.fixture
def closed_endpoint():
    """A loopback port that nothing listens on, so every probe is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "127.0.0.1:%d" % port


class TestConstruction:
    async def test_nothing_is_sent_before_a_measurement(self, connections):
        agent = ConnectivityAgent(name="api_connectivity_monitor")
        assert await agent.initialize() is True
        await agent.shutdown()
        assert connections == []
        assert agent.endpoints == []

    def test_is_a_connectivity_agent(self):
        agent = ConnectivityAgent()
        assert isinstance(agent, BaseConnectivityAgent) and isinstance(agent, BaseAgent)
        assert agent.name == "connectivity_monitor"

    @pytest.mark.parametrize(
        "configured, expected",
        [
            ("127.0.0.1:8080, [::1]:9090", [("127.0.0.1", 8080), ("::1", 9090)]),
            ("127.0.0.1:1,,", [("127.0.0.1", 1)]),
            (" , ", []),
            ("", []),
        ],
    )
    def test_default_endpoints_come_from_the_environment(self, monkeypatch, configured, expected):
        monkeypatch.setenv(connectivity.ENDPOINTS_ENV, configured)
        assert ConnectivityAgent().endpoints == expected

    def test_given_endpoints_win_over_the_environment(self, monkeypatch):
        monkeypatch.setenv(connectivity.ENDPOINTS_ENV, "127.0.0.1:1")
        assert ConnectivityAgent(endpoints=["localhost:22"]).endpoints == [("localhost", 22)]

    @pytest.mark.parametrize(
        "settings, error",
        [
            ({"endpoints": ["localhost"]}, ValueError),
            ({"endpoints": ["localhost:"]}, ValueError),
            ({"endpoints": [":80"]}, ValueError),
            ({"endpoints": ["localhost:0"]}, ValueError),
            ({"endpoints": ["localhost:65536"]}, ValueError),
            ({"endpoints": ["localhost:http"]}, ValueError),
            ({"endpoints": []}, ValueError),
            ({"endpoints": ["127.0.0.1:%d" % port for port in range(1, 10)]}, ValueError),
            ({"endpoints": "127.0.0.1:80"}, TypeError),
            ({"endpoints": [8080]}, TypeError),
            ({"check_interval": -1}, ValueError),
            ({"check_interval": 1.5}, TypeError),
            ({"check_interval": True}, TypeError),
            ({"latency_threshold": "fast"}, TypeError),
            ({"packet_loss_threshold": None}, TypeError),
        ],
    )
    def test_bad_settings_are_refused_at_construction(self, settings, error):
        with pytest.raises(error):
            ConnectivityAgent(name="api_connectivity_monitor", **settings)


class TestMeasurement:
    async def test_reachable_endpoint(self, server):
        agent = ConnectivityAgent(endpoints=[server.endpoint], check_interval=0)
        before = time.time()
        metrics = await agent.measure_connection_metrics()
        assert set(metrics) == METRIC_KEYS
        assert metrics["packet_loss"] == 0.0
        assert 0.0 < metrics["latency"] < agent.probe_timeout * 1000
        assert metrics["bandwidth"] is None
        assert metrics["connection_type"] == "loopback"
        assert before <= metrics["timestamp"] <= time.time()
        assert await accepted_count(server, agent.probes_per_endpoint) == agent.probes_per_endpoint

    async def test_refused_probes_count_as_loss(self, server, closed_endpoint):
        agent = ConnectivityAgent(endpoints=[server.endpoint, closed_endpoint])
        metrics = await agent.measure_connection_metrics()
        assert metrics["packet_loss"] == 50.0
        assert metrics["latency"] is not None

    async def test_nothing_reachable(self, closed_endpoint):
        metrics = await ConnectivityAgent(endpoints=[closed_endpoint]).measure_connection_metrics()
        assert metrics["packet_loss"] == 100.0
        assert metrics["latency"] is None
        assert metrics["connection_type"] == "unknown"

    async def test_no_endpoints_configured_probes_nothing(self, connections):
        agent = ConnectivityAgent(check_interval=0)
        metrics = await agent.measure_connection_metrics()
        assert connections == []
        assert set(metrics) == METRIC_KEYS
        assert (metrics["latency"], metrics["packet_loss"], metrics["connection_type"]) == (None, None, "unknown")
        # No evidence of a connection keeps unrouted prompts local.
        assert (await agent.check())["state"] == "disconnected"

    async def test_probe_that_hangs_is_cut_off_by_the_timeout(self, monkeypatch):
        cut_off = []

        async def never_answers(host, port, **kwargs):
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                cut_off.append((host, port))
                raise

        monkeypatch.setattr(asyncio, "open_connection", never_answers)
        agent = ConnectivityAgent(endpoints=["127.0.0.1:9"])
        agent.probe_timeout = 0.05
        metrics = await agent.measure_connection_metrics()
        assert cut_off == [("127.0.0.1", 9)] * agent.probes_per_endpoint
        assert metrics["packet_loss"] == 100.0

    async def test_a_measurement_is_reused_within_the_check_interval(self, server):
        agent = ConnectivityAgent(endpoints=[server.endpoint], check_interval=30)
        first = await agent.measure_connection_metrics()
        first["latency"] = "changed by the caller"
        second = await agent.measure_connection_metrics()
        assert second["latency"] != "changed by the caller"
        assert second["timestamp"] == first["timestamp"]
        assert await accepted_count(server, agent.probes_per_endpoint) == agent.probes_per_endpoint

    @pytest.mark.parametrize("reset", ["interval zero", "shutdown"])
    async def test_a_new_measurement_when_nothing_may_be_reused(self, server, reset):
        agent = ConnectivityAgent(
            endpoints=[server.endpoint], check_interval=0 if reset == "interval zero" else 30
        )
        await agent.measure_connection_metrics()
        if reset == "shutdown":
            await agent.shutdown()
        await agent.measure_connection_metrics()
        assert await accepted_count(server, 2 * agent.probes_per_endpoint) == 2 * agent.probes_per_endpoint

    async def test_check_judges_the_metrics_with_the_agents_thresholds(self, server, closed_endpoint):
        healthy = await ConnectivityAgent(endpoints=[server.endpoint]).check(prompt="hi")
        assert (healthy["state"], healthy["target"]) == ("connected", "cloud")
        assert set(healthy["metrics"]) == METRIC_KEYS

        strict = ConnectivityAgent(endpoints=[server.endpoint], latency_threshold=0)
        assert (await strict.check(prompt="hi"))["state"] == "degraded"

        offline = await ConnectivityAgent(endpoints=[closed_endpoint]).check(prompt="hi")
        assert (offline["state"], offline["target"]) == ("disconnected", "local")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="names are told apart on Linux")
@pytest.mark.parametrize(
    "interface, kind",
    [("wlan0", "wifi"), ("wlp2s0", "wifi"), ("eth0", "ethernet"), ("enp3s0", "ethernet"), ("docker0", "unknown")],
)
def test_interface_kind_on_linux(interface, kind):
    assert connectivity.interface_kind(interface) == kind


class TestConnectivityPolicy:
    @pytest.mark.parametrize(
        "metrics, state, reason_part",
        [
            (None, ConnectivityState.DISCONNECTED, "No connectivity metrics"),
            ({}, ConnectivityState.DISCONNECTED, "No connectivity metrics"),
            ({"latency": None, "packet_loss": None}, ConnectivityState.DISCONNECTED, "No connectivity measurements"),
            ({"latency": None, "packet_loss": 100.0}, ConnectivityState.DISCONNECTED, "100% packet loss"),
            ({"latency": 250.0, "packet_loss": 0.0}, ConnectivityState.DEGRADED, "latency 250 ms above 200 ms"),
            ({"latency": 20.0, "packet_loss": 33.3}, ConnectivityState.DEGRADED, "packet loss 33.3% above 10%"),
            ({"latency": 20.0, "packet_loss": 0.0, "bandwidth": 1.5}, ConnectivityState.DEGRADED, "bandwidth 1.5 Mbps below 5 Mbps"),
            ({"latency": 200.0, "packet_loss": 10.0, "bandwidth": 5.0}, ConnectivityState.CONNECTED, "healthy"),
            ({"latency": 20.0, "packet_loss": 0.0, "bandwidth": None}, ConnectivityState.CONNECTED, "healthy"),
            ({"packet_loss": 0.0}, ConnectivityState.CONNECTED, "healthy"),
        ],
    )
    def test_default_thresholds(self, metrics, state, reason_part):
        result = ConnectivityPolicy().evaluate(metrics)
        assert result.state is state
        expected_target = ConnectionTarget.CLOUD if state is ConnectivityState.CONNECTED else ConnectionTarget.LOCAL
        assert result.target is expected_target
        assert reason_part in result.reason

    def test_every_problem_is_named(self):
        result = ConnectivityPolicy().evaluate({"latency": 300.0, "packet_loss": 50.0, "bandwidth": 0.5})
        assert result.reason == (
            "Connection degraded: latency 300 ms above 200 ms; packet loss 50% above 10%; "
            "bandwidth 0.5 Mbps below 5 Mbps"
        )

    def test_custom_thresholds(self):
        policy = ConnectivityPolicy(latency_threshold=50, packet_loss_threshold=0, bandwidth_threshold=100)
        assert policy.evaluate({"latency": 60.0, "packet_loss": 0.0}).state is ConnectivityState.DEGRADED
        assert policy.evaluate({"latency": 40.0, "packet_loss": 1.0}).state is ConnectivityState.DEGRADED
        assert policy.evaluate({"latency": 40.0, "packet_loss": 0.0}).state is ConnectivityState.CONNECTED

    def test_values_are_texts_and_members_are_not(self):
        assert ConnectivityState.DISCONNECTED.value == "disconnected"
        assert ConnectionTarget.LOCAL.value == "local" and ConnectionTarget.CLOUD.value == "cloud"
        assert ConnectivityState.CONNECTED != "connected"

    @pytest.mark.parametrize("value", [None, "200", True])
    def test_thresholds_must_be_numbers(self, value):
        with pytest.raises(TypeError):
            ConnectivityPolicy(latency_threshold=value)


class TestConnectivityAction:
    @pytest.mark.parametrize(
        "state, target, action",
        [
            (ConnectivityState.CONNECTED, ConnectionTarget.CLOUD, "allow_cloud"),
            (ConnectivityState.DEGRADED, ConnectionTarget.LOCAL, "prefer_local"),
            (ConnectivityState.DISCONNECTED, ConnectionTarget.LOCAL, "use_local"),
        ],
    )
    async def test_describes_the_action_for_the_result(self, state, target, action):
        result = await ConnectivityAction().execute(ConnectivityPolicyResult(state, target, "why"))
        assert result == {"action": action, "state": state.value, "target": target.value, "reason": "why"}

    async def test_logs_changes_of_state_only(self, caplog):
        handler = ConnectivityAction()
        connected = ConnectivityPolicyResult(ConnectivityState.CONNECTED, ConnectionTarget.CLOUD, "ok")
        lost = ConnectivityPolicyResult(ConnectivityState.DISCONNECTED, ConnectionTarget.LOCAL, "gone")
        with caplog.at_level(logging.INFO, logger="kavren.agents.connectivity.actions"):
            for result in (connected, connected, lost, lost, connected):
                await handler.execute(result)
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("WARNING", "Connectivity changed from connected to disconnected: gone"),
            ("INFO", "Connectivity changed from disconnected to connected: ok"),
        ]
