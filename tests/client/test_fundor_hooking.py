"""Hooking models through the model factory and agents with their scheduled initialisation."""

import asyncio
import gc
import weakref

import pytest

from doubles import Agent, Factory, Link, Model, Monitor, MonitoringLink, recording, settle
from kavren.models.base import ModelType


@pytest.fixture
def calls():
    return []


@pytest.fixture
def client(fundor, monkeypatch, calls):
    """A foundation with recording configuration and session managers, the real execution
    manager, and the doubles' model factory."""
    monkeypatch.setattr(fundor, "ConfigManager", recording(calls, "ConfigManager"))
    monkeypatch.setattr(fundor, "SessionManager", recording(calls, "SessionManager"))
    monkeypatch.setattr(fundor, "ModelFactory", Factory)
    Factory.instances = 0
    return fundor.KavrenFundor(config_path="config.yaml")


def registered(client):
    """The execution core's registry as {type value: [names]}, types without models left out."""
    return {t.value: list(m) for t, m in client.execution_manager.models.items() if m}


# --- hook_model ---------------------------------------------------------------------------------

async def test_an_ollama_model_is_created_stored_registered_and_persisted(client, calls, log):
    assert await client.hook_model(ModelType.OLLAMA, "llama2") is True
    [config] = client.model_factory.configs
    assert config == {"type": ModelType.OLLAMA, "name": "llama2"} and config["type"] is ModelType.OLLAMA
    assert list(client.models) == ["ollama:llama2"]
    assert client.models["ollama:llama2"].model_name == "llama2"
    assert client._has_local_model is True and client._has_cloud_model is False
    assert registered(client) == {"ollama": ["llama2"]}
    assert calls[-1] == ("add_model", ("ollama", "llama2"), {"endpoint": None, "api_key": None})
    assert log.records() == [("INFO", "Successfully hooked model: ollama:llama2")]


@pytest.mark.parametrize("kwargs, keys, persisted", [
    ({"endpoint": ""}, ["type", "name"], {"endpoint": None, "api_key": None}),
    ({"api_key": ""}, ["type", "name"], {"endpoint": None, "api_key": None}),
    ({"endpoint": "http://127.0.0.1:9", "temperature": 0.2},
     ["type", "name", "temperature", "endpoint"], {"endpoint": "http://127.0.0.1:9", "api_key": None}),
    ({"api_key": "k", "endpoint": "e", "a": 1, "b": 2},
     ["type", "name", "a", "b", "endpoint", "api_key"], {"endpoint": "e", "api_key": "k"}),
])
async def test_the_model_configuration(client, calls, kwargs, keys, persisted):
    assert await client.hook_model(ModelType.OLLAMA, "m", **kwargs) is True
    assert list(client.model_factory.configs[0]) == keys
    assert calls[-1][2] == persisted


async def test_extra_type_and_name_keywords_replace_their_entries_in_place(client):
    await client.hook_model(ModelType.OLLAMA, "m", name="other", endpoint="e")
    assert client.model_factory.configs[0] == {"type": ModelType.OLLAMA, "name": "other", "endpoint": "e"}
    # the identifier is built from the arguments, not from the configuration
    assert list(client.models) == ["ollama:m"]


async def test_persisted_values_are_read_from_the_configuration_after_the_factory(client, calls):
    def make(config):
        config["endpoint"] = "http://127.0.0.1:11434"
        return Model(ModelType.OLLAMA, "m")

    client.model_factory = Factory(make)
    await client.hook_model(ModelType.OLLAMA, "m")
    assert calls[-1][2] == {"endpoint": "http://127.0.0.1:11434", "api_key": None}


@pytest.mark.parametrize("model_type, local, cloud", [
    (ModelType.OLLAMA, True, False),
    (ModelType.OPENAI, False, True),
    (ModelType.CLAUDE, False, True),
    (ModelType.CUSTOM, False, False),
])
async def test_flags_by_model_type(client, calls, model_type, local, cloud):
    assert await client.hook_model(model_type, "m") is True
    assert (client._has_local_model, client._has_cloud_model) == (local, cloud)
    assert list(client.models) == ["%s:m" % model_type.value]
    assert registered(client) == {model_type.value: ["m"]}
    assert calls[-1][1] == (model_type.value, "m")


async def test_a_name_with_a_colon_is_not_escaped(client):
    await client.hook_model(ModelType.OLLAMA, "llama3:8b")
    assert list(client.models) == ["ollama:llama3:8b"]


async def test_no_model_from_the_factory(client, calls, log):
    client.model_factory = Factory(lambda config: None)
    assert await client.hook_model(ModelType.OLLAMA, "gone") is False
    assert log.records() == [("ERROR", "Failed to create model: ModelType.OLLAMA:gone")]
    assert client.models == {} and client._has_local_model is False
    assert registered(client) == {}
    assert [c for c in calls if c[0] == "add_model"] == []


@pytest.mark.parametrize("first, hooked", [
    (lambda config: Model(config["type"], config["name"]), True),
    (lambda config: None, False),
    (lambda config: ValueError("factory broke"), False),
])
async def test_the_factory_is_created_once_and_kept(client, fundor, monkeypatch, first, hooked):
    # the factory the first call created stays, also when that call could not hook its model
    def make(config):
        return first(config) if config["name"] == "a" else Model(config["type"], config["name"])

    monkeypatch.setattr(fundor, "ModelFactory", lambda: Factory(make))
    client.model_factory = None
    del client.model_factory
    assert await client.hook_model(ModelType.OLLAMA, "a") is hooked
    factory = client.model_factory
    assert await client.hook_model(ModelType.OLLAMA, "b") is True
    assert client.model_factory is factory and Factory.instances == 1
    assert [c["name"] for c in factory.configs] == ["a", "b"]


async def test_a_factory_set_beforehand_is_used(client):
    mine = Factory()
    client.model_factory = mine
    await client.hook_model(ModelType.OLLAMA, "a")
    assert client.model_factory is mine and Factory.instances == 1 and len(mine.configs) == 1


async def test_hooking_the_same_model_twice_replaces_it_without_shutting_it_down(client):
    await client.hook_model(ModelType.OLLAMA, "m")
    first = client.models["ollama:m"]
    await client.hook_model(ModelType.OLLAMA, "m")
    second = client.models["ollama:m"]
    assert second is not first and first.shutdowns == 0
    assert client.execution_manager.models[ModelType.OLLAMA]["m"] is second


class Refused(Model):
    """A model whose own type is outside the execution core's registry."""

    def __init__(self):
        super().__init__(ModelType.OLLAMA, "m")
        self.model_type = "not-a-type"


@pytest.mark.parametrize("failure, message", [
    ("factory", "Error hooking model m: factory broke"),
    ("register", "Error hooking model m: Invalid model type: not-a-type"),
    ("persist", "Error hooking model m: disk full"),
])
async def test_failures_inside_are_logged_and_answered_false(client, fundor, monkeypatch, calls, log, failure, message):
    if failure == "factory":
        client.model_factory = Factory(lambda config: ValueError("factory broke"))
    elif failure == "register":
        client.model_factory = Factory(lambda config: Refused())
    else:
        def refuse(*args, **kwargs):
            raise OSError("disk full")
        monkeypatch.setattr(client.config_manager, "add_model", refuse)
    assert await client.hook_model(ModelType.OLLAMA, "m") is False
    assert log.records() == [("ERROR", message)]
    # what was done before the failing step stays
    assert client.model_factory is not None
    if failure == "factory":
        assert client.models == {} and client._has_local_model is False
    else:
        assert list(client.models) == ["ollama:m"] and client._has_local_model is True
    assert [c for c in calls if c[0] == "add_model"] == []


async def test_a_model_type_without_a_value(client, log):
    assert await client.hook_model("ollama", "m") is False
    assert log.records() == [("ERROR", "Error hooking model m: 'str' object has no attribute 'value'")]
    assert client.models == {}


async def test_a_factory_that_is_not_found_is_a_failure(client, fundor, monkeypatch, log):
    monkeypatch.delattr(fundor, "ModelFactory")
    assert await client.hook_model(ModelType.OLLAMA, "m") is False
    assert log.records() == [("ERROR", "Error hooking model m: name 'ModelFactory' is not defined")]
    assert not hasattr(client, "model_factory")


def test_a_wrong_name_type_is_raised_by_the_call(client):
    with pytest.raises(TypeError, match=r"Argument 'model_name' has incorrect type \(expected str, got int\)"):
        client.hook_model(ModelType.OLLAMA, 5)
    with pytest.raises(TypeError, match="Argument 'endpoint'"):
        client.hook_model(ModelType.OLLAMA, "m", endpoint=1)


async def test_cancelled_while_the_factory_works(client, calls, log):
    gate = asyncio.Event()
    client.model_factory = Factory(gate=gate)
    task = asyncio.ensure_future(client.hook_model(ModelType.OLLAMA, "m"))
    await settle()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert client.models == {} and registered(client) == {} and log.records() == []
    assert [c for c in calls if c[0] == "add_model"] == []


async def test_two_hooks_of_one_model_interleave_and_the_last_to_return_stands(client):
    gates = [asyncio.Event(), asyncio.Event()]
    made = []

    class Gated(Factory):
        async def create_model(self, config):
            gate = gates[len(made)]
            model = Model(config["type"], config["name"])
            made.append(model)
            await gate.wait()
            return model

    client.model_factory = Gated()
    first = asyncio.ensure_future(client.hook_model(ModelType.OLLAMA, "m"))
    second = asyncio.ensure_future(client.hook_model(ModelType.OLLAMA, "m"))
    await settle()
    gates[1].set()
    await settle()
    gates[0].set()
    assert await first is True and await second is True
    assert client.models["ollama:m"] is made[0]
    assert client.execution_manager.models[ModelType.OLLAMA]["m"] is made[0]


# --- hook_agent ---------------------------------------------------------------------------------

async def test_an_agent_is_stored_registered_and_initialised_later(client, log):
    agent = Agent("helper")
    assert client.hook_agent(agent) is True
    assert agent.initialized == 0  # scheduled, not started
    assert client.agents == {"helper": agent}
    assert client.execution_manager.agents == [agent]
    assert log.records() == [("INFO", "Successfully hooked agent: helper")]
    await settle()
    assert agent.initialized == 1
    assert [client._has_resource_monitor, client._has_connectivity_monitor] == [False, False]


@pytest.mark.parametrize("make, resource, connectivity", [
    (lambda: Monitor(), True, False),
    (lambda: Link(), False, True),
    (lambda: MonitoringLink(), True, False),
])
async def test_agent_flags(client, make, resource, connectivity):
    assert client.hook_agent(make()) is True
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == (resource, connectivity)
    await settle()


class NoCheck:
    name = "nocheck"

    def __init__(self):
        self.initialized = 0

    async def initialize(self):
        self.initialized += 1


class NoName:
    check = None  # only present: it need not be callable

    async def initialize(self):
        raise AssertionError("never initialised")


async def test_an_agent_without_check_or_name_is_refused(client, log):
    no_check = NoCheck()
    for agent in (no_check, NoName()):
        assert client.hook_agent(agent) is False
    assert log.records() == [("ERROR", "Invalid agent: Must have 'name' and 'check' methods")] * 2
    await settle()
    assert no_check.initialized == 0
    assert client.agents == {} and client.execution_manager.agents == []


async def test_check_is_only_tested_for_presence(client):
    class Plain:
        name = "plain"
        check = 42

        async def initialize(self):
            return True

    assert client.hook_agent(Plain()) is True
    assert list(client.agents) == ["plain"]
    await settle()


def test_hooking_an_agent_outside_an_event_loop(client, log):
    asked = []

    class Counted(Agent):
        def initialize(self):
            asked.append(self.name)  # a coroutine made here would be left unawaited
            return super().initialize()

    assert client.hook_agent(Counted("helper")) is False
    assert log.records() == [("ERROR", "Error hooking agent: no running event loop")]
    assert asked == []
    assert client.agents == {} and client.execution_manager.agents == [] and client._has_resource_monitor is False


@pytest.mark.parametrize("initialize, text", [
    (None, "'Bare' object has no attribute 'initialize'"),
    (lambda self: True, "a coroutine was expected, got True"),
])
async def test_an_initialize_that_gives_no_coroutine(client, log, initialize, text):
    namespace = {"name": "bare", "check": None}
    if initialize is not None:
        namespace["initialize"] = initialize
    agent = type("Bare", (), namespace)()
    assert client.hook_agent(agent) is False
    assert log.records() == [("ERROR", "Error hooking agent: " + text)]
    assert client.agents == {}


async def test_an_unusable_name_fails_after_the_initialisation_was_scheduled(client, log):
    agent = Agent("x")
    agent.name = ["not", "hashable"]
    assert client.hook_agent(agent) is False
    assert log.records() == [("ERROR", "Error hooking agent: unhashable type: 'list'")]
    await settle()
    assert agent.initialized == 1  # the scheduled initialisation still runs
    assert client.agents == {}


async def test_a_refused_registration_keeps_what_was_done(client, monkeypatch, log):
    def refuse(agent):
        raise RuntimeError("slots full")

    monkeypatch.setattr(client.execution_manager, "register_agent", refuse)
    agent = Monitor()
    assert client.hook_agent(agent) is False
    assert log.records() == [("ERROR", "Error hooking agent: slots full")]
    assert client.agents == {"resource_monitor": agent} and client._has_resource_monitor is True
    await settle()
    assert agent.initialized == 1


async def test_an_agent_hooked_again_under_its_name_takes_the_first_ones_place(client):
    first, other, second = Agent("a"), Agent("b"), Agent("a")
    for agent in (first, other, second):
        client.hook_agent(agent)
    assert list(client.agents.items()) == [("a", second), ("b", other)]
    assert client.execution_manager.agents == [first, other, second]
    assert first.events == []  # not shut down
    await settle()


# --- the initialisation task --------------------------------------------------------------------

@pytest.fixture
async def loop_errors():
    """What the running loop's exception handler receives (an unretrieved task exception goes
    there when the task is collected)."""
    loop = asyncio.get_running_loop()
    seen = []
    previous = loop.get_exception_handler()
    loop.set_exception_handler(lambda loop, context: seen.append(context))
    yield seen
    loop.set_exception_handler(previous)


async def test_a_failed_initialisation_leaves_one_record_and_nothing_unretrieved(client, log, loop_errors):
    gate = asyncio.Event()
    client.hook_agent(Agent("flaky", init=ValueError("sensor missing"), init_gate=gate))
    log.clear()
    await settle()
    gate.set()
    await settle()
    gc.collect()
    assert log.records() == [("ERROR", "Error initializing agent flaky: sensor missing")]
    assert loop_errors == []


async def test_a_cancelled_initialisation_leaves_no_record(client, log, loop_errors):
    gate = asyncio.Event()
    client.hook_agent(Agent("slow", init_gate=gate))
    log.clear()
    await settle()
    [task] = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    task.cancel()
    await settle()
    gc.collect()
    assert task.cancelled()
    assert log.records() == [] and loop_errors == []


async def test_a_successful_initialisation_leaves_no_record(client, log, loop_errors):
    client.hook_agent(Agent("fine"))
    client.hook_agent(Agent("false", init=False))
    log.clear()
    await settle()
    assert log.records() == [] and loop_errors == []


class Orphan(Agent):
    """An agent whose initialisation waits on a future that nothing else holds."""

    def __init__(self, waiting):
        super().__init__("orphan")
        self.waiting = waiting

    async def initialize(self):
        future = asyncio.get_running_loop().create_future()
        self.waiting.append(weakref.ref(future))
        await future
        raise ValueError("late")


async def test_the_task_is_kept_until_it_finishes(client, log, loop_errors):
    # asyncio itself keeps only weak references to tasks: an initialisation that nobody holds
    # would be collected half-way, its failure never reported.
    waiting = []
    client.hook_agent(Orphan(waiting))
    client.agents.clear()
    client.execution_manager.agents.clear()
    await settle()
    gc.collect()
    future = waiting[0]()
    assert future is not None
    future.set_result(None)
    del future
    await settle()
    assert log.records()[-1] == ("ERROR", "Error initializing agent orphan: late")
    assert loop_errors == []


# --- names read from the module's namespace when used -------------------------------------------

async def test_the_agent_classes_are_read_when_used(client, fundor, monkeypatch):
    from kavren.agents.base import BaseAgent

    monkeypatch.setattr(fundor, "ResourceMonitor", Agent)
    monkeypatch.setattr(fundor, "BaseConnectivityAgent", BaseAgent)
    client.hook_agent(Link(metrics={"latency": 1.0}))  # a connectivity agent that is no Agent
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == (False, True)
    client.hook_agent(Agent("plain", metrics={"latency": 2.0}))
    assert client._has_resource_monitor is True
    monkeypatch.setattr(fundor, "BaseConnectivityAgent", Agent)
    assert await client.get_connectivity_metrics() == {"latency": 2.0}
    await settle()


async def test_the_event_loop_module_is_read_when_used(client, fundor, monkeypatch, log):
    class NoLoops:
        @staticmethod
        def get_running_loop():
            raise RuntimeError("loops are off")

    monkeypatch.setattr(fundor, "asyncio", NoLoops)
    assert client.hook_agent(Agent("a")) is False
    assert log.records() == [("ERROR", "Error hooking agent: loops are off")]


async def test_the_model_type_is_read_when_used(client, fundor, monkeypatch):
    import enum

    Other = enum.Enum("Other", [("OLLAMA", "x"), ("OPENAI", "ollama"), ("CLAUDE", "y")])
    monkeypatch.setattr(fundor, "ModelType", Other)
    client.model_factory = Factory(lambda config: Model(ModelType.OLLAMA, "m"))
    assert await client.hook_model(Other.OLLAMA, "m") is True
    assert client._has_local_model is True and list(client.models) == ["x:m"]


async def test_a_finished_initialisation_is_let_go(client):
    agents = [Agent("done"), Agent("failed", init=ValueError("x")), Agent("cancelled", init_gate=asyncio.Event())]
    for agent in agents:
        client.hook_agent(agent)
    await settle()
    for task in asyncio.all_tasks():
        if task is not asyncio.current_task():
            task.cancel()
    await settle()
    refs = [weakref.ref(agent) for agent in agents]
    # a cancelled task holds its error, whose traceback holds the agent's frame
    del agents, agent, task
    client.agents.clear()
    client.execution_manager.agents.clear()
    client.execution_manager.resource_monitor = client.execution_manager.connectivity_monitor = None
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


async def test_an_initialisation_that_cannot_be_scheduled_is_closed(client, log):
    import inspect

    made = []

    class Kept(Agent):
        def initialize(self):
            made.append(super().initialize())
            return made[-1]

    loop = asyncio.get_running_loop()

    def refuse(coro, **kwargs):
        raise RuntimeError("loop is closing")

    loop.create_task = refuse  # the loop's own again before the test's runner closes it
    try:
        assert client.hook_agent(Kept("k")) is False
    finally:
        del loop.create_task
    assert log.records() == [("ERROR", "Error hooking agent: loop is closing")]
    assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED
    assert client.agents == {}
