"""Stand-ins that the client foundation creates or calls, put into its namespace by the tests.

Each records what it was given in a shared `calls` list, so a test sees what was created or
called, with which arguments and in which order.
"""

import asyncio

from kavren.agents.base import BaseAgent
from kavren.agents.connectivity import BaseConnectivityAgent
from kavren.agents.resource_monitor import ResourceMonitor
from kavren.models.base import BaseModel


def recording(calls, label, fail=None):
    """A class whose construction is recorded as (label, args) and raises `fail` when set."""

    class Recorded:
        def __init__(self, *args):
            calls.append((label, args))
            if fail is not None:
                raise fail
            self.args = args
            self.added = []

        def add_model(self, *args, **kwargs):
            calls.append(("add_model", args, kwargs))
            self.added.append((args, kwargs))

    Recorded.__name__ = label
    return Recorded


class Model(BaseModel):
    """A ready model whose shutdown may raise or wait for a gate."""

    def __init__(self, model_type, model_name, shutdown_error=None, gate=None, events=None):
        super().__init__(model_type, model_name)
        self.is_ready = True
        self.shutdown_error = shutdown_error
        self.gate = gate
        self.events = events if events is not None else []
        self.shutdowns = 0

    async def generate(self, prompt, **parameters):
        return {"response": "answer to " + prompt}

    async def shutdown(self):
        self.shutdowns += 1
        self.events.append("model %s" % self.model_name)
        if self.gate is not None:
            await self.gate.wait()
        if self.shutdown_error is not None:
            raise self.shutdown_error


class Factory:
    """A model factory that answers `create_model` with what `make(config)` returns."""

    instances = 0

    def __init__(self, make=None, gate=None):
        Factory.instances += 1
        self.make = make or (lambda config: Model(config["type"], config["name"]))
        self.gate = gate
        self.configs = []

    async def create_model(self, config):
        self.configs.append(config)
        if self.gate is not None:
            await self.gate.wait()
        outcome = self.make(config)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


class _Lifecycle:
    """Initialise and shut down as told: a value, an exception, or a gate to wait for."""

    def _setup(self, init=True, init_gate=None, shutdown_error=None, metrics=None, events=None):
        self.init_outcome = init
        self.init_gate = init_gate
        self.shutdown_error = shutdown_error
        self.metrics = metrics
        self.events = events if events is not None else []
        self.initialized = 0
        self.measured = 0

    async def initialize(self):
        self.initialized += 1
        if self.init_gate is not None:
            await self.init_gate.wait()
        if isinstance(self.init_outcome, BaseException):
            raise self.init_outcome
        return self.init_outcome

    async def shutdown(self):
        self.events.append("agent %s" % self.name)
        if self.shutdown_error is not None:
            raise self.shutdown_error

    async def measure_connection_metrics(self):
        self.measured += 1
        if isinstance(self.metrics, BaseException):
            raise self.metrics
        return self.metrics


class Agent(_Lifecycle, BaseAgent):
    def __init__(self, name, **behaviour):
        BaseAgent.__init__(self, name)
        self._setup(**behaviour)

    async def check(self, prompt=None):
        return {"ok": True}


class Link(_Lifecycle, BaseConnectivityAgent):
    """A connectivity agent that measures nothing real."""

    def __init__(self, name="connectivity_monitor", **behaviour):
        BaseConnectivityAgent.__init__(self, name)
        self._setup(**behaviour)

    async def check(self, prompt=None):
        return {"state": "connected"}


class Monitor(_Lifecycle, ResourceMonitor):
    """A resource monitor that reads nothing of the machine."""

    def __init__(self, name="resource_monitor", **behaviour):
        BaseAgent.__init__(self, name)
        self._setup(**behaviour)

    async def check(self, prompt=None):
        return {"target": "local_cpu", "state": "available", "reason": "idle"}


class MonitoringLink(_Lifecycle, ResourceMonitor, BaseConnectivityAgent):
    """Both a resource monitor and a connectivity agent."""

    def __init__(self, name="both", **behaviour):
        BaseAgent.__init__(self, name)
        self._setup(**behaviour)

    async def check(self, prompt=None):
        return {"target": "local_cpu", "state": "available", "reason": "idle"}


async def settle(rounds=5):
    """Give the loop a few turns, so scheduled tasks and their callbacks run."""
    for _ in range(rounds):
        await asyncio.sleep(0)
