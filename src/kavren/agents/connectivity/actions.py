"""Turns a connectivity judgement into the action the client takes for the request."""

import logging

from kavren.agents.connectivity.policies import ConnectivityState

__all__ = ["ConnectivityAction"]

logger = logging.getLogger(__name__)

_ACTIONS = {
    ConnectivityState.CONNECTED: "allow_cloud",
    ConnectivityState.DEGRADED: "prefer_local",
    ConnectivityState.DISCONNECTED: "use_local",
}


class ConnectivityAction:
    """Names the action for a policy result and logs when the connection state changes.

    The routing itself is done by the execution core; what this adds is a record of the
    decision for the request's agent checks and one log line per change of state, rather
    than one per request.
    """

    def __init__(self):
        self.last_state = None

    async def execute(self, policy_result):
        state = policy_result.state
        if state is not self.last_state:
            if self.last_state is not None:
                log = logger.info if state is ConnectivityState.CONNECTED else logger.warning
                log(
                    "Connectivity changed from %s to %s: %s",
                    self.last_state.value,
                    state.value,
                    policy_result.reason,
                )
            self.last_state = state
        return {
            "action": _ACTIONS.get(state, "none"),
            "state": state.value,
            "target": policy_result.target.value,
            "reason": policy_result.reason,
        }
