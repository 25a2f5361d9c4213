"""The connectivity agent: measures how well the cloud can be reached, with TCP connect probes.

A TCP handshake needs no privileges (unlike ICMP ping) and its time is a fair stand-in for
round-trip latency; a probe that is refused or times out counts as a lost packet. Nothing
is sent at import, construction or `initialize()`: only `measure_connection_metrics()`
touches the network, and only the endpoints given to the agent or named in
KAVREN_CONNECTIVITY_ENDPOINTS. With neither, nothing is probed: the measurement then holds no
latency and no packet loss, which the policy reads as no evidence of a connection.
"""

import asyncio
import ipaddress
import logging
import os
import sys
import time

from kavren.agents.base import BaseAgent
from kavren.agents.connectivity.policies import (
    DEFAULT_BANDWIDTH_THRESHOLD,
    DEFAULT_LATENCY_THRESHOLD,
    DEFAULT_PACKET_LOSS_THRESHOLD,
    ConnectivityPolicy,
    as_number,
)

__all__ = [
    "BaseConnectivityAgent",
    "ConnectivityAgent",
    "DEFAULT_ENDPOINTS",
    "ENDPOINTS_ENV",
    "MAX_ENDPOINTS",
]

logger = logging.getLogger(__name__)

ENDPOINTS_ENV = "KAVREN_CONNECTIVITY_ENDPOINTS"
# No built-in outside address: which hosts stand for "the cloud" is the user's choice.
DEFAULT_ENDPOINTS = ()
DEFAULT_CHECK_INTERVAL = 30  # seconds
# Endpoints can arrive from an API request; the cap keeps one measurement from turning
# into a scan of many hosts.
MAX_ENDPOINTS = 8


class BaseConnectivityAgent(BaseAgent):
    """An agent that can measure the connection; the execution core routes with it."""

    async def measure_connection_metrics(self):
        """Connectivity metrics: connection_type, latency (ms), packet_loss (%),
        bandwidth (Mbps) and timestamp (seconds since the epoch)."""
        raise NotImplementedError(
            "%s does not implement measure_connection_metrics()" % type(self).__name__
        )


class ConnectivityAgent(BaseConnectivityAgent):
    """Measures latency and packet loss against a few endpoints.

    Every prompt asks for a measurement, so one is reused for `check_interval` seconds
    (0 measures every time) instead of probing the network per request. The thresholds
    judge the measurement in `check()`.
    """

    probes_per_endpoint = 3
    probe_timeout = 2.0  # seconds

    def __init__(
        self,
        name="connectivity_monitor",
        latency_threshold=DEFAULT_LATENCY_THRESHOLD,
        packet_loss_threshold=DEFAULT_PACKET_LOSS_THRESHOLD,
        bandwidth_threshold=DEFAULT_BANDWIDTH_THRESHOLD,
        check_interval=DEFAULT_CHECK_INTERVAL,
        endpoints=None,
    ):
        super().__init__(name)
        self.policy = ConnectivityPolicy(
            latency_threshold=latency_threshold,
            packet_loss_threshold=packet_loss_threshold,
            bandwidth_threshold=bandwidth_threshold,
        )
        if isinstance(check_interval, bool) or not isinstance(check_interval, int):
            raise TypeError(
                "check_interval must be an int, not %s" % type(check_interval).__name__
            )
        if check_interval < 0:
            raise ValueError("check_interval must not be negative")
        self.check_interval = check_interval
        if endpoints is None:
            endpoints = _endpoints_from_environment()
            self.endpoints = _parse_endpoints(endpoints) if endpoints else []
        else:
            self.endpoints = _parse_endpoints(endpoints)
        self._last_metrics = None
        self._last_measured = None

    async def measure_connection_metrics(self):
        if self._last_metrics is not None and (
            time.monotonic() - self._last_measured < self.check_interval
        ):
            return dict(self._last_metrics)
        metrics = await self._measure()
        self._last_metrics = metrics
        self._last_measured = time.monotonic()
        return dict(metrics)

    async def check(self, prompt=None):
        """The current metrics with this agent's own judgement of them."""
        metrics = await self.measure_connection_metrics()
        result = self.policy.evaluate(metrics)
        return {
            "state": result.state.value,
            "target": result.target.value,
            "reason": result.reason,
            "metrics": metrics,
        }

    async def shutdown(self):
        self._last_metrics = None
        self._last_measured = None

    async def _measure(self):
        probes = [
            self._probe(host, port)
            for host, port in self.endpoints
            for _ in range(self.probes_per_endpoint)
        ]
        if not probes:
            return {
                "connection_type": "unknown",
                "latency": None,
                "packet_loss": None,
                "bandwidth": None,
                "timestamp": time.time(),
            }
        outcomes = await asyncio.gather(*probes)
        times = [elapsed for elapsed, _ in outcomes if elapsed is not None]
        local_addresses = [address for _, address in outcomes if address is not None]
        return {
            "connection_type": _connection_type(local_addresses[0]) if local_addresses else "unknown",
            "latency": round(sum(times) / len(times) * 1000.0, 3) if times else None,
            "packet_loss": round(100.0 * (len(outcomes) - len(times)) / len(outcomes), 3),
            # A connect probe says nothing about throughput.
            "bandwidth": None,
            "timestamp": time.time(),
        }

    async def _probe(self, host, port):
        """(seconds to connect, local address used), or (None, None) for a lost probe."""
        started = time.perf_counter()
        try:
            _, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port), self.probe_timeout
            )
        except (OSError, asyncio.TimeoutError):
            return None, None
        elapsed = time.perf_counter() - started
        sockname = writer.get_extra_info("sockname")
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass
        return elapsed, sockname[0] if sockname else None


def _endpoints_from_environment():
    configured = os.environ.get(ENDPOINTS_ENV, "")
    entries = [entry.strip() for entry in configured.split(",") if entry.strip()]
    return entries or list(DEFAULT_ENDPOINTS)


def _parse_endpoints(endpoints):
    if isinstance(endpoints, str) or not isinstance(endpoints, (list, tuple)):
        raise TypeError("endpoints must be a list of 'host:port' texts")
    if not endpoints:
        raise ValueError("endpoints must name at least one 'host:port'")
    if len(endpoints) > MAX_ENDPOINTS:
        raise ValueError("at most %d endpoints may be probed" % MAX_ENDPOINTS)
    return [_parse_endpoint(endpoint) for endpoint in endpoints]


def _parse_endpoint(endpoint):
    if not isinstance(endpoint, str):
        raise TypeError("endpoint must be a 'host:port' text, not %s" % type(endpoint).__name__)
    host, _, port = endpoint.strip().rpartition(":")
    host = host.strip("[]")  # "[::1]:443" names an IPv6 host
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("Invalid endpoint %r: expected 'host:port'" % endpoint)
    return host, int(port)


def _connection_type(local_address):
    """What the interface that carried a probe is, as far as the system tells."""
    try:
        address = ipaddress.ip_address(local_address.split("%")[0])
        if address.is_loopback:
            return "loopback"
        import psutil

        for interface, addresses in psutil.net_if_addrs().items():
            if any(entry.address.split("%")[0] == str(address) for entry in addresses):
                return interface_kind(interface)
    except (ValueError, OSError) as error:
        logger.debug("Connection type unknown: %s", error)
    return "unknown"


def interface_kind(interface):
    """The kind of a network interface from its name: "wifi", "ethernet" or "unknown".

    Only Linux tells interface kinds apart reliably (a wireless interface has a
    "wireless" entry in sysfs); elsewhere, macOS's "en0" among them, a name alone could be
    either, so it is reported as unknown.
    """
    if not sys.platform.startswith("linux"):
        return "unknown"
    if interface.startswith("wl") or os.path.isdir("/sys/class/net/%s/wireless" % interface):
        return "wifi"
    if interface.startswith(("eth", "en")):
        return "ethernet"
    return "unknown"
