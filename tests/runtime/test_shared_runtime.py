"""One runtime per interpreter: every compiled module's callables, coroutines and async
generators are of the same few types, and a registry that builds its entries on lookup is read
through owned references."""

import collections.abc
import types

from isolated import run_isolated
from kavren.agents.resource_monitor.policies import ResourcePolicy
from kavren.core.execution import ExecutionManager
from kavren.models.claude import ClaudeModel
from kavren.models.vantry import get_vantry


def test_native_functions_of_every_module_share_one_type():
    kinds = {type(f) for f in (get_vantry, ResourcePolicy.evaluate, ExecutionManager.execute, ClaudeModel.generate)}
    assert len(kinds) == 1


def test_coroutines_of_different_modules_share_one_type():
    first = ExecutionManager().execute("hi")
    second = ClaudeModel.generate(object(), "hi")  # not started: the body never runs
    try:
        assert type(first) is type(second)
        assert isinstance(first, collections.abc.Coroutine)
        assert not isinstance(first, types.CoroutineType)
    finally:
        first.close()
        second.close()


def test_a_mapping_registry_whose_lookup_builds_a_fresh_entry():
    # Before the runtime returned owned references, the entry was released before use: the
    # debug allocator ends the process on the freed memory.
    out = run_isolated(
        """
        import asyncio, collections.abc, gc
        from kavren.core.execution import ExecutionManager
        from kavren.models.base import ModelType

        class Model:
            model_type = ModelType.OLLAMA
            model_name = "m"
            async def generate(self, prompt, **kw):
                gc.collect()
                return "answer to " + prompt

        class FreshRegistry(collections.abc.Mapping):
            def __init__(self, model):
                self.model = model
            def __getitem__(self, key):
                if key is ModelType.OLLAMA:
                    return {"m": self.model}  # built anew on every lookup
                raise KeyError(key)
            def __iter__(self):
                return iter([ModelType.OLLAMA])
            def __len__(self):
                return 1

        manager = ExecutionManager()
        manager.models = FreshRegistry(Model())
        for args in [("hi", ModelType.OLLAMA, "m"), ("hi", ModelType.OLLAMA), ("hi",)]:
            result = asyncio.run(manager.execute(*args))
            gc.collect()
            print(result.get("response"), result.get("error"))
        manager.register_model(Model())
        print("registered")
        """
    )
    assert out.splitlines() == ["answer to hi None"] * 3 + ["registered"]
