"""execute under stress: cancellation at every await point, and hostile objects whose dunder
methods mutate what is being used, raise, or collect garbage mid-call."""

import asyncio
import collections.abc
import gc

import pytest

from kavren.agents.connectivity import BaseConnectivityAgent
from kavren.agents.resource_monitor import ResourceMonitor
from kavren.core.execution import ExecutionManager
from kavren.models.base import BaseModel, ModelType
from stress import cancel_at_every_await, live_objects

CHECK = {"target": "local_cpu", "state": "available", "reason": "fine"}
METRICS = {"connection_type": "wifi", "latency": 10.0, "packet_loss": 0.0, "bandwidth": 100.0, "timestamp": 0.0}


class SlowMonitor(ResourceMonitor):
    async def check(self, prompt=None):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return CHECK


class SlowLink(BaseConnectivityAgent):
    async def measure_connection_metrics(self):
        await asyncio.sleep(0)
        return METRICS


class SlowModel(BaseModel):
    async def generate(self, prompt, **parameters):
        await asyncio.sleep(0)
        return {"response": "answer"}


def build():
    manager = ExecutionManager()
    manager.register_agent(SlowMonitor(name="resources"))
    manager.register_agent(SlowLink("link"))
    manager.register_model(SlowModel(ModelType.OLLAMA, "llama"))
    return manager


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
async def test_cancellation_at_every_await_point_propagates_and_leaves_nothing_behind():
    manager = build()

    async def sweep():
        outcomes = await cancel_at_every_await(lambda: manager.execute("prompt"))
        return [o if o == "cancelled" else (o[0], o[1].get("response")) for o in outcomes]

    await sweep()  # warm every cache first
    before = live_objects()
    outcomes = await sweep()
    after = live_objects()
    assert len(outcomes) > 4
    assert set(outcomes[:-1]) == {"cancelled"}
    assert outcomes[-1] == ("finished", {"response": "answer"})
    assert after <= before + 2  # the summary itself


class Hostile:
    """A value whose comparisons and hash run Python code that collects garbage and can raise."""

    def __init__(self, raise_in=()):
        self.raise_in = raise_in

    def _act(self, where):
        gc.collect()
        if where in self.raise_in:
            raise ValueError(where + " refused")

    def __eq__(self, other):
        self._act("eq")
        return False

    def __hash__(self):
        self._act("hash")
        return 1

    def __bool__(self):
        self._act("bool")
        return True

    def __str__(self):
        self._act("str")
        return "hostile"


class ShiftingRegistry(collections.abc.Mapping):
    """A registry that empties and refills itself while it is read, building fresh entries."""

    def __init__(self, model):
        self.model = model
        self.reads = 0

    def __getitem__(self, key):
        self.reads += 1
        gc.collect()
        if key is ModelType.OLLAMA:
            return {"llama": self.model}
        raise KeyError(key)

    def __contains__(self, key):
        gc.collect()
        return key is ModelType.OLLAMA

    def __iter__(self):
        return iter([ModelType.OLLAMA])

    def __len__(self):
        return 1


class MutatingResult(dict):
    """A check result whose own `get` changes it and collects garbage while it is read."""

    def get(self, key, default=None):
        gc.collect()
        value = super().get(key, default)
        self.clear()
        self[key] = Hostile()
        return value


class DelOnDrop:
    def __init__(self, manager):
        self.manager = manager

    def __del__(self):
        self.manager.models = {}  # the registry vanishes while a call may be using it
        gc.collect()


@pytest.mark.parametrize("case", ["hostile-type", "raising-type", "shifting-registry", "mutating-result",
                                  "del-on-drop", "hostile-name", "raising-str"])
async def test_hostile_objects_get_python_errors_or_results_never_a_crash(case):
    async def once():
        manager = build()
        model = SlowModel(ModelType.OLLAMA, "llama")
        args = ("prompt",)
        if case == "hostile-type":
            args = ("prompt", Hostile())
        elif case == "raising-type":
            args = ("prompt", Hostile(raise_in=("bool", "hash", "eq")))
        elif case == "shifting-registry":
            manager.models = ShiftingRegistry(model)
            args = ("prompt", ModelType.OLLAMA, "llama")
        elif case == "mutating-result":
            class Monitor(ResourceMonitor):
                async def check(self, prompt=None):
                    return MutatingResult(CHECK)
            manager.register_agent(Monitor(name="resources"))
        elif case == "del-on-drop":
            class Model(SlowModel):
                async def generate(self, prompt, **parameters):
                    DelOnDrop(manager)  # dropped at once: the registry is replaced mid-call
                    return await super().generate(prompt, **parameters)
            manager.register_model(Model(ModelType.OLLAMA, "llama"))
        elif case == "hostile-name":
            model.model_name = Hostile()
            manager.models = {ModelType.OLLAMA: {"llama": model}}
            args = ("prompt", ModelType.OLLAMA)
        elif case == "raising-str":
            model.model_name = Hostile(raise_in=("str",))
            manager.models = {ModelType.OLLAMA: {"llama": model}}
            args = ("prompt", ModelType.OLLAMA)
        try:
            return await manager.execute(*args)
        except Exception as e:  # noqa: BLE001 - an ordinary Python error is a fine outcome here
            return e

    await once()
    before = live_objects()
    for _ in range(3):
        outcome = await once()
        assert isinstance(outcome, (dict, Exception))
        if isinstance(outcome, dict):
            assert "request_id" in outcome
        del outcome
    assert live_objects() <= before + 50  # caches of the interpreter may settle; no per-call growth
