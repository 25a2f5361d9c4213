"""Agents, models and connectivity parts whose behaviour each execution test sets itself.

The agents derive from the real agent classes because the execution manager sorts agents by
class; nothing here measures the machine or touches the network.
"""

import asyncio
import os
from pathlib import Path

import kavren

from kavren.agents.connectivity import BaseConnectivityAgent
from kavren.agents.connectivity.policies import (
    ConnectionTarget,
    ConnectivityPolicyResult,
    ConnectivityState,
)
from kavren.agents.resource_monitor import ResourceMonitor
from kavren.models.base import BaseModel, ModelType

LOGGER = "kavren.core.execution"


def deliver(outcome, *args, **kwargs):
    """Raise `outcome` when it is an exception, call it when callable, else return it."""
    if isinstance(outcome, BaseException):
        raise outcome
    if callable(outcome):
        return outcome(*args, **kwargs)
    return outcome


class Step:
    """One awaited operation: records each call, may pause, then returns or raises its outcome.

    `outcome` is a value to return, an exception to raise, or a callable that computes the
    value from the call's arguments. `gate` (an asyncio.Event) holds the operation until it
    is set; `yields` hands control back to the loop that many times first.
    """

    def __init__(self, outcome=None, gate=None, yields=0, events=None, label=None):
        self.outcome = outcome
        self.gate = gate
        self.yields = yields
        self.events = events
        self.label = label
        self.calls = []
        self.entered = False
        self.cancelled = False
        self.finished = False

    def _note(self, what):
        if self.events is not None:
            self.events.append("%s %s" % (self.label, what))

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.entered = True
        self._note("started")
        try:
            for _ in range(self.yields):
                await asyncio.sleep(0)
            if self.gate is not None:
                await self.gate.wait()
        except asyncio.CancelledError:
            self.cancelled = True
            raise
        self._note("finished")
        self.finished = True
        return deliver(self.outcome, *args, **kwargs)


class Ready:
    """An awaitable that is no coroutine and completes at once with its value."""

    def __init__(self, value=None, events=None, label=None):
        self.value = value
        self.events = events
        self.label = label

    def __await__(self):
        if self.events is not None:
            self.events.append("%s awaited" % self.label)
        return self.value
        yield  # a generator, so awaiting it suspends nowhere


class StubResourceMonitor(ResourceMonitor):
    def __init__(self, result=None, name="resources", **step):
        super().__init__(name=name)
        self.step = Step(result, label="check", **step)

    async def check(self, *args, **kwargs):
        return await self.step(*args, **kwargs)


class StubConnectivityAgent(BaseConnectivityAgent):
    def __init__(self, metrics=None, name="connectivity", **step):
        super().__init__(name)
        self.step = Step(metrics, label="measure", **step)

    async def measure_connection_metrics(self, *args, **kwargs):
        return await self.step(*args, **kwargs)


class StubPolicy:
    """Stands in for the manager's connectivity policy: a plain `evaluate`."""

    def __init__(self, result=None, events=None):
        self.result = result
        self.events = events
        self.calls = []

    def evaluate(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.events is not None:
            self.events.append("evaluate")
        return deliver(self.result, *args, **kwargs)


class StubAction:
    """Stands in for the manager's connectivity action handler: an awaited `execute`."""

    def __init__(self, value=None, **step):
        self.step = Step(value, label="action", **step)

    async def execute(self, *args, **kwargs):
        return await self.step(*args, **kwargs)


def echo(prompt, **parameters):
    return {"response": "echo:" + prompt}


class EchoModel(BaseModel):
    """A model whose `generate` answers through a Step and whose stream records its start."""

    def __init__(self, model_type, model_name, outcome=echo, chunks=("a", "b"), **step):
        super().__init__(model_type, model_name)
        self.is_ready = True
        self.step = Step(outcome, label="generate", **step)
        self.chunks = chunks
        self.stream_calls = []
        self.stream_started = False

    async def generate(self, *args, **kwargs):
        return await self.step(*args, **kwargs)

    def generate_streaming(self, *args, **kwargs):
        self.stream_calls.append((args, kwargs))
        return self._stream()

    async def _stream(self):
        self.stream_started = True
        for chunk in self.chunks:
            yield chunk


def policy_result(state, target, reason="judged"):
    return ConnectivityPolicyResult(state=state, target=target, reason=reason)


def connectivity_routing(result):
    return {"state": result.state.value, "target": result.target.value, "reason": result.reason}


def resource_routing(check_result):
    return {key: check_result.get(key) for key in ("target", "state", "reason")}


def await_error_text(value):
    """The interpreter's error text for awaiting `value`."""

    async def awaiting():
        await value

    coro = awaiting()
    try:
        coro.send(None)
    except TypeError as error:
        return str(error)
    finally:
        coro.close()
    raise AssertionError("%r is awaitable" % (value,))


def error_text(operation):
    try:
        operation()
    except Exception as error:  # noqa: BLE001 - the text of whatever it raises
        return str(error)
    raise AssertionError("operation did not fail")


def child_env():
    """Environment for a child interpreter that imports the same kavren tree as this one."""
    tree = str(Path(kavren.__file__).parents[1])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tree, os.environ.get("PYTHONPATH")])))


class Halt(BaseException):
    """Not an ordinary error: no handler of the execution core may catch it."""


DISCONNECTED = ConnectivityState.DISCONNECTED
CONNECTED = next(s for s in ConnectivityState if s is not ConnectivityState.DISCONNECTED)
LOCAL = ConnectionTarget.LOCAL
CLOUD = ConnectionTarget.CLOUD

__all__ = [
    "CLOUD", "CONNECTED", "DISCONNECTED", "LOCAL", "LOGGER", "ModelType",
    "EchoModel", "Halt", "Ready", "Step", "StubAction", "StubConnectivityAgent", "StubPolicy",
    "StubResourceMonitor", "await_error_text", "child_env", "connectivity_routing", "echo", "error_text",
    "policy_result", "resource_routing",
]
