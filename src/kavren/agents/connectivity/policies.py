"""Judges connectivity metrics: may a request go to a cloud model or should it stay local?"""

import dataclasses
import enum
import numbers

__all__ = [
    "ConnectivityState",
    "ConnectionTarget",
    "ConnectivityPolicyResult",
    "ConnectivityPolicy",
    "DEFAULT_LATENCY_THRESHOLD",
    "DEFAULT_PACKET_LOSS_THRESHOLD",
    "DEFAULT_BANDWIDTH_THRESHOLD",
]

DEFAULT_LATENCY_THRESHOLD = 200.0  # milliseconds
DEFAULT_PACKET_LOSS_THRESHOLD = 10.0  # percent
DEFAULT_BANDWIDTH_THRESHOLD = 5.0  # megabits per second


class ConnectivityState(enum.Enum):
    CONNECTED = "connected"
    DEGRADED = "degraded"
    DISCONNECTED = "disconnected"


class ConnectionTarget(enum.Enum):
    LOCAL = "local"
    CLOUD = "cloud"


@dataclasses.dataclass
class ConnectivityPolicyResult:
    state: ConnectivityState
    target: ConnectionTarget
    reason: str


class ConnectivityPolicy:
    """Classifies connectivity metrics against latency, packet-loss and bandwidth limits.

    Without evidence of a working connection the answer is DISCONNECTED: routing a prompt
    to the cloud on a guess would turn a network problem into a failed request. A measure
    that is missing (bandwidth is often not measured) is not held against the connection.
    """

    def __init__(
        self,
        latency_threshold=DEFAULT_LATENCY_THRESHOLD,
        packet_loss_threshold=DEFAULT_PACKET_LOSS_THRESHOLD,
        bandwidth_threshold=DEFAULT_BANDWIDTH_THRESHOLD,
    ):
        self.latency_threshold = as_number("latency_threshold", latency_threshold)
        self.packet_loss_threshold = as_number("packet_loss_threshold", packet_loss_threshold)
        self.bandwidth_threshold = as_number("bandwidth_threshold", bandwidth_threshold)

    def evaluate(self, metrics):
        if not metrics:
            return _local(ConnectivityState.DISCONNECTED, "No connectivity metrics available")
        latency = metrics.get("latency")
        packet_loss = metrics.get("packet_loss")
        bandwidth = metrics.get("bandwidth")
        if latency is None and packet_loss is None:
            return _local(ConnectivityState.DISCONNECTED, "No connectivity measurements available")
        if packet_loss is not None and packet_loss >= 100:
            return _local(ConnectivityState.DISCONNECTED, "No endpoint reachable (100% packet loss)")

        problems = []
        if latency is not None and latency > self.latency_threshold:
            problems.append(
                "latency %s ms above %s ms" % (_show(latency), _show(self.latency_threshold))
            )
        if packet_loss is not None and packet_loss > self.packet_loss_threshold:
            problems.append(
                "packet loss %s%% above %s%%"
                % (_show(packet_loss), _show(self.packet_loss_threshold))
            )
        if bandwidth is not None and bandwidth < self.bandwidth_threshold:
            problems.append(
                "bandwidth %s Mbps below %s Mbps"
                % (_show(bandwidth), _show(self.bandwidth_threshold))
            )
        if problems:
            return _local(ConnectivityState.DEGRADED, "Connection degraded: " + "; ".join(problems))
        return ConnectivityPolicyResult(
            state=ConnectivityState.CONNECTED,
            target=ConnectionTarget.CLOUD,
            reason="Connection healthy",
        )


def as_number(name, value):
    """`value` as a float; booleans and non-numbers are refused with TypeError."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    return float(value)


def _local(state, reason):
    return ConnectivityPolicyResult(state=state, target=ConnectionTarget.LOCAL, reason=reason)


def _show(number):
    return "%g" % number
