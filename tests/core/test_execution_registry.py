"""The execution manager's registry, its agent slots and model selection."""

import importlib.machinery
import inspect
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from execution_doubles import EchoModel, StubConnectivityAgent, StubResourceMonitor, child_env
from kavren.agents.base import BaseAgent
from kavren.agents.connectivity import BaseConnectivityAgent
from kavren.agents.connectivity.actions import ConnectivityAction
from kavren.agents.connectivity.policies import ConnectivityPolicy
from kavren.core import execution
from kavren.core.execution import ExecutionManager
from kavren.models.base import ModelType

REGISTRY_ORDER = [ModelType.OLLAMA, ModelType.OPENAI, ModelType.CLAUDE, ModelType.CUSTOM]


class Text(str):
    pass


class BothMonitors(StubResourceMonitor, BaseConnectivityAgent):
    async def measure_connection_metrics(self):
        return None


def model(model_type, name):
    return EchoModel(model_type, name)


# --- a new manager ------------------------------------------------------------------------------


def test_a_new_manager_is_empty_with_its_own_connectivity_parts(manager):
    assert list(manager.models) == REGISTRY_ORDER
    assert all(entry == {} and type(entry) is dict for entry in manager.models.values())
    assert len({id(entry) for entry in manager.models.values()}) == 4
    assert manager.agents == []
    assert manager.resource_monitor is None
    assert manager.connectivity_monitor is None
    assert type(manager.connectivity_policy) is ConnectivityPolicy
    assert type(manager.connectivity_action_handler) is ConnectivityAction


def test_managers_share_nothing():
    first, second = ExecutionManager(), ExecutionManager()
    assert first.models is not second.models
    assert first.models[ModelType.OLLAMA] is not second.models[ModelType.OLLAMA]
    assert first.agents is not second.agents
    assert first.connectivity_policy is not second.connectivity_policy
    assert first.connectivity_action_handler is not second.connectivity_action_handler


def test_the_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        ExecutionManager(1)
    with pytest.raises(TypeError):
        ExecutionManager(models={})


# --- register_model -----------------------------------------------------------------------------


def test_models_are_filed_by_type_then_name_with_one_info_line_each(manager, exec_log):
    llama, gpt, claude = model(ModelType.OLLAMA, "llama"), model(ModelType.OPENAI, "gpt"), model(ModelType.CLAUDE, "c")
    assert manager.register_model(llama) is None
    manager.register_model(gpt)
    manager.register_model(claude)
    assert manager.models == {
        ModelType.OLLAMA: {"llama": llama},
        ModelType.OPENAI: {"gpt": gpt},
        ModelType.CLAUDE: {"c": claude},
        ModelType.CUSTOM: {},
    }
    assert list(manager.models) == REGISTRY_ORDER
    assert exec_log() == [
        ("INFO", "Registered model: %s/llama" % ModelType.OLLAMA),
        ("INFO", "Registered model: %s/gpt" % ModelType.OPENAI),
        ("INFO", "Registered model: %s/c" % ModelType.CLAUDE),
    ]


def test_the_same_name_under_two_types_is_two_entries(manager):
    local, cloud = model(ModelType.OLLAMA, "same"), model(ModelType.OPENAI, "same")
    manager.register_model(local)
    manager.register_model(cloud)
    assert manager.models[ModelType.OLLAMA]["same"] is local
    assert manager.models[ModelType.OPENAI]["same"] is cloud


def test_a_model_under_a_taken_name_replaces_it_in_its_place(manager):
    first, second, replacement = (model(ModelType.OLLAMA, n) for n in ("first", "second", "first"))
    for m in (first, second, replacement):
        manager.register_model(m)
    assert list(manager.models[ModelType.OLLAMA].items()) == [("first", replacement), ("second", second)]
    assert manager._select_model(ModelType.OLLAMA) is replacement


@pytest.mark.parametrize("bad_type", ["ollama", None, 3, ModelType])
def test_a_type_outside_the_registry_is_refused_and_nothing_changes(manager, exec_log, bad_type):
    with pytest.raises(ValueError) as error:
        manager.register_model(SimpleNamespace(model_type=bad_type, model_name="m"))
    assert str(error.value) == "Invalid model type: %s" % (bad_type,)
    assert all(entry == {} for entry in manager.models.values())
    assert list(manager.models) == REGISTRY_ORDER
    assert exec_log() == []


class Recorded:
    """A model whose attribute reads are recorded; absent attributes raise as usual."""

    def __init__(self, reads, **attributes):
        self._reads = reads
        self._attributes = attributes

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._reads.append(name)
        if name not in self._attributes:
            raise AttributeError("model has no %s" % name)
        return self._attributes[name]


def test_type_and_name_are_both_read_before_the_type_is_tested(manager, exec_log):
    reads = []
    with pytest.raises(AttributeError):
        manager.register_model(Recorded(reads, model_type="not a type"))
    assert reads == ["model_type", "model_name"]

    reads.clear()
    with pytest.raises(ValueError):
        manager.register_model(Recorded(reads, model_type="not a type", model_name="m"))
    assert reads == ["model_type", "model_name"]
    assert exec_log() == []


def test_a_model_without_a_type_or_name_is_not_filed(manager, exec_log):
    with pytest.raises(AttributeError):
        manager.register_model(SimpleNamespace(model_name="m"))
    with pytest.raises(AttributeError):
        manager.register_model(SimpleNamespace(model_type=ModelType.OLLAMA))
    assert all(entry == {} for entry in manager.models.values())
    assert exec_log() == []


def test_register_model_binds_like_a_method(manager):
    ExecutionManager.register_model(manager, model(ModelType.CUSTOM, "x"))
    manager.register_model(model=model(ModelType.CUSTOM, "y"))
    assert list(manager.models[ModelType.CUSTOM]) == ["x", "y"]
    with pytest.raises(TypeError):
        manager.register_model()


# --- register_agent -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, fills_resource, fills_connectivity, lines",
    [
        pytest.param(lambda: StubResourceMonitor(name="res"), True, False,
                     ["Registered ResourceMonitor agent", "Registered agent: res"], id="resource-monitor"),
        pytest.param(lambda: StubConnectivityAgent(name="conn"), False, True,
                     ["Registered ConnectivityMonitor agent", "Registered agent: conn"], id="connectivity-agent"),
        pytest.param(lambda: BothMonitors(name="both"), True, True,
                     ["Registered ResourceMonitor agent", "Registered ConnectivityMonitor agent",
                      "Registered agent: both"], id="both-kinds"),
        pytest.param(lambda: BaseAgent("plain"), False, False, ["Registered agent: plain"], id="plain-agent"),
        pytest.param(lambda: SimpleNamespace(name=7), False, False, ["Registered agent: 7"], id="any-object"),
    ],
)
def test_agents_fill_the_slots_of_their_kind(manager, exec_log, make, fills_resource, fills_connectivity, lines):
    agent = make()
    assert manager.register_agent(agent) is None
    assert manager.agents == [agent]
    assert (manager.resource_monitor is agent) is fills_resource
    assert (manager.connectivity_monitor is agent) is fills_connectivity
    if not fills_resource:
        assert manager.resource_monitor is None
    if not fills_connectivity:
        assert manager.connectivity_monitor is None
    assert exec_log() == [("INFO", line) for line in lines]


def test_a_later_agent_takes_the_slot_and_the_earlier_stays_listed(manager):
    first, second = StubResourceMonitor(name="first"), StubResourceMonitor(name="second")
    link = StubConnectivityAgent(name="link")
    for agent in (first, link, second, first):
        manager.register_agent(agent)
    assert manager.agents == [first, link, second, first]
    assert manager.resource_monitor is first
    assert manager.connectivity_monitor is link
    manager.register_agent(second)
    assert manager.resource_monitor is second


def test_an_agent_without_a_name_is_filed_before_the_name_is_read(manager, exec_log):
    agent = StubResourceMonitor(name="gone")
    del agent.name
    with pytest.raises(AttributeError):
        manager.register_agent(agent)
    assert manager.resource_monitor is agent
    assert manager.agents == [agent]
    assert exec_log() == [("INFO", "Registered ResourceMonitor agent")]


# --- _select_model ------------------------------------------------------------------------------


def test_a_new_manager_selects_nothing(manager):
    assert manager._select_model() is None
    assert manager._select_model(ModelType.OPENAI) is None
    assert manager._select_model(ModelType.OLLAMA, "llama") is None


@pytest.fixture
def stocked(manager):
    """Two local models, then one OpenAI model."""
    models = {
        "llama": model(ModelType.OLLAMA, "llama"),
        "mistral": model(ModelType.OLLAMA, "mistral"),
        "gpt": model(ModelType.OPENAI, "gpt"),
    }
    for m in models.values():
        manager.register_model(m)
    return manager, models


@pytest.mark.parametrize(
    "args, expected",
    [
        ((ModelType.OLLAMA,), "llama"),
        ((ModelType.OLLAMA, None), "llama"),
        ((ModelType.OLLAMA, ""), "llama"),
        ((ModelType.OLLAMA, "mistral"), "mistral"),
        ((ModelType.OPENAI, ""), "gpt"),
        ((ModelType.OPENAI,), "gpt"),
        # no fallback to another name or type
        ((ModelType.OLLAMA, "gpt"), None),
        ((ModelType.OLLAMA, "Mistral"), None),
        ((ModelType.OPENAI, "llama"), None),
        ((ModelType.CLAUDE,), None),
        ((ModelType.CLAUDE, "gpt"), None),
        # without a type the name is ignored
        ((), "llama"),
        ((None, "gpt"), "llama"),
        ((None, "nothing-like-it"), "llama"),
        (("", "gpt"), "llama"),
        # a type that is not a registry key has no models
        (("ollama",), None),
        (("openai", "gpt"), None),
        ((object(),), None),
    ],
)
def test_selection_cases(stocked, args, expected):
    manager, models = stocked
    selected = manager._select_model(*args)
    assert selected is (models[expected] if expected else None)


def test_selection_by_keyword(stocked):
    manager, models = stocked
    assert manager._select_model(model_type=ModelType.OLLAMA, model_name="mistral") is models["mistral"]
    assert manager._select_model(model_name="gpt") is models["llama"]


def test_without_a_type_the_first_non_empty_type_wins_in_registry_order(manager):
    claude, gpt, custom = model(ModelType.CLAUDE, "c"), model(ModelType.OPENAI, "g"), model(ModelType.CUSTOM, "x")
    manager.register_model(custom)
    assert manager._select_model() is custom
    manager.register_model(claude)
    assert manager._select_model() is claude
    manager.register_model(gpt)
    assert manager._select_model() is gpt


@pytest.mark.parametrize("name, type_name", [(5, "int"), (b"gpt", "bytes"), (Text("gpt"), "Text"), (["gpt"], "list")])
def test_a_model_name_that_is_not_text_is_refused(stocked, name, type_name):
    manager, _ = stocked
    message = "Argument 'model_name' has incorrect type (expected str, got %s)" % type_name
    with pytest.raises(TypeError) as error:
        manager._select_model(ModelType.OLLAMA, name)
    assert str(error.value) == message
    with pytest.raises(TypeError) as error:
        manager._select_model(model_name=name)
    assert str(error.value) == message


# --- the module and its class -------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, parameters, coroutine",
    [
        ("register_model", [("self", inspect.Parameter.empty), ("model", inspect.Parameter.empty)], False),
        ("register_agent", [("self", inspect.Parameter.empty), ("agent", inspect.Parameter.empty)], False),
        ("_select_model", [("self", inspect.Parameter.empty), ("model_type", None), ("model_name", None)], False),
        ("execute", [("self", inspect.Parameter.empty), ("prompt", inspect.Parameter.empty),
                     ("model_type", None), ("model_name", None), ("parameters", None)], True),
    ],
)
def test_methods_look_like_python_functions(manager, method, parameters, coroutine):
    function = getattr(ExecutionManager, method)
    signature = inspect.signature(function)
    assert [(p.name, p.default) for p in signature.parameters.values()] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert list(inspect.signature(getattr(manager, method)).parameters) == [name for name, _ in parameters[1:]]
    assert function.__name__ == method
    assert function.__qualname__ == "ExecutionManager." + method
    assert function.__module__ == "kavren.core.execution"
    assert inspect.iscoroutinefunction(function) is coroutine
    assert getattr(manager, method).__self__ is manager


def test_the_manager_is_a_genuine_python_class():
    assert type(ExecutionManager) is type
    assert ExecutionManager.__module__ == "kavren.core.execution"
    assert ExecutionManager.__qualname__ == "ExecutionManager"

    class Counting(ExecutionManager):
        def __init__(self):
            super().__init__()
            self.filed = 0

        def register_model(self, model):
            self.filed += 1
            return super().register_model(model)

    counting = Counting()
    counting.register_model(model(ModelType.OLLAMA, "llama"))
    assert counting.filed == 1
    assert counting._select_model() is counting.models[ModelType.OLLAMA]["llama"]
    counting.extra = "plain attributes"
    assert vars(counting)["extra"] == "plain attributes"


def test_the_module_is_a_compiled_extension():
    assert execution.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert execution.__file__.endswith(".so")


_IMPORT_WITHOUT = """
import sys, types
{block}
try:
    import kavren.core.execution
except ImportError as error:
    print("ImportError")
else:
    print("imported")
"""


@pytest.mark.parametrize(
    "block",
    [
        pytest.param('sys.modules["%s"] = None' % name, id=name)
        for name in (
            "kavren.models.base",
            "kavren.agents.base",
            "kavren.agents.resource_monitor",
            "kavren.agents.connectivity",
            "kavren.agents.connectivity.policies",
            "kavren.agents.connectivity.actions",
            "kavren.agents.resource_monitor.policies",
        )
    ]
    + [
        # a module that is there but lacks the name the manager needs
        pytest.param('sys.modules["kavren.agents.connectivity.actions"] = types.ModuleType("x")',
                     id="actions-without-ConnectivityAction"),
        pytest.param(textwrap.dedent("""
            import kavren.agents.connectivity.policies as p
            del p.ConnectionTarget
        """), id="policies-without-ConnectionTarget"),
    ],
)
def test_a_failing_import_makes_loading_fail(block):
    code = _IMPORT_WITHOUT.format(block=block)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=child_env())
    assert out.stdout.strip() == "ImportError", out.stderr
