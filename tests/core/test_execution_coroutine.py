"""`execute` as a coroutine: argument checks at the call, the await protocol, cancellation,
errors that are not ordinary, many calls at once, and what a finished call leaves behind."""

import asyncio
import collections.abc
import gc
import inspect
import subprocess
import sys
import weakref

import pytest

from execution_doubles import (
    CLOUD,
    CONNECTED,
    EchoModel,
    Halt,
    StubAction,
    StubConnectivityAgent,
    StubPolicy,
    StubResourceMonitor,
    child_env,
    policy_result,
)
from kavren.core.execution import ExecutionManager
from kavren.models.base import ModelType

METRICS = {"connection_type": "wifi", "latency": 5.0, "packet_loss": 0.0, "bandwidth": 90.0, "timestamp": 2.0}


class Text(str):
    pass


class Parameters(dict):
    pass


class Marker:
    """Something a weak reference can watch."""


@pytest.fixture
def wired(manager):
    """A manager with both monitors, a connectivity policy and action, and one local model."""
    manager.register_agent(StubResourceMonitor({"target": "local_cpu", "state": "available", "reason": "ok"}))
    manager.register_agent(StubConnectivityAgent(dict(METRICS)))
    manager.connectivity_policy = StubPolicy(policy_result(CONNECTED, CLOUD))
    manager.connectivity_action_handler = StubAction("acted")
    manager.register_model(EchoModel(ModelType.OLLAMA, "llama"))
    return manager


# --- a coroutine function -----------------------------------------------------------------------


def test_execute_is_a_coroutine_function_on_the_class_and_bound(manager):
    for function in (ExecutionManager.execute, manager.execute):
        assert inspect.iscoroutinefunction(function)
        assert asyncio.iscoroutinefunction(function)
        assert not inspect.isasyncgenfunction(function)
    assert ExecutionManager.execute.__code__.co_flags & inspect.CO_COROUTINE
    assert ExecutionManager.execute.__defaults__ == (None, None, None)
    assert manager.execute.__self__ is manager


def test_calling_execute_gives_a_coroutine_that_can_be_closed_unstarted(wired):
    coro = wired.execute("p")
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
    finally:
        coro.close()
    assert wired.resource_monitor.step.calls == []


# --- declared argument types are checked at the call --------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, argument, type_name",
    [
        ((None,), {}, "prompt", "NoneType"),
        ((5,), {}, "prompt", "int"),
        ((b"p",), {}, "prompt", "bytes"),
        ((Text("p"),), {}, "prompt", "Text"),
        ((), {"prompt": None}, "prompt", "NoneType"),
        (("p",), {"model_name": 5}, "model_name", "int"),
        (("p", None, b"llama"), {}, "model_name", "bytes"),
        (("p",), {"model_name": Text("llama")}, "model_name", "Text"),
        (("p",), {"parameters": []}, "parameters", "list"),
        (("p",), {"parameters": ()}, "parameters", "tuple"),
        (("p",), {"parameters": Parameters()}, "parameters", "Parameters"),
        (("p", None, None, "stream"), {}, "parameters", "str"),
        # the order of the checks: prompt, then model_name, then parameters
        ((1,), {"model_name": 2, "parameters": 3}, "prompt", "int"),
        (("p",), {"model_name": 2, "parameters": 3}, "model_name", "int"),
        (("p", object(), None, 3), {}, "parameters", "int"),
    ],
)
def test_a_wrong_argument_type_is_raised_by_the_call_itself(wired, args, kwargs, argument, type_name):
    with pytest.raises(TypeError) as error:
        wired.execute(*args, **kwargs)  # no await: the call itself must raise
    assert str(error.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        argument, "dict" if argument == "parameters" else "str", type_name,
    )
    with pytest.raises(TypeError):
        ExecutionManager.execute(wired, *args, **kwargs)
    assert wired.resource_monitor.step.calls == []


async def test_the_model_type_is_taken_as_it_comes(wired):
    result = await wired.execute("p", 42)
    assert result["error"] == "No suitable model found"


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("p",), {"temperature": 1}), (("p", None, None, None, None), {}), (("p",), {"prompt": "q"})],
    ids=["missing-prompt", "unknown-keyword", "too-many", "prompt-twice"],
)
def test_calls_bind_like_python(wired, args, kwargs):
    with pytest.raises(TypeError):
        wired.execute(*args, **kwargs)


async def test_all_arguments_by_keyword(wired):
    result = await wired.execute(parameters={"k": 1}, model_name="llama", model_type=ModelType.OLLAMA, prompt="p")
    assert result["model_id"] == "ollama:llama"
    assert wired.models[ModelType.OLLAMA]["llama"].step.calls == [(("p",), {"k": 1})]


# --- the await protocol, driven by hand ---------------------------------------------------------


class Handshake:
    """Yields a token to whoever drives the coroutine and returns what is sent back."""

    def __init__(self):
        self.closed = False
        self.thrown = None

    def __await__(self):
        try:
            reply = yield "token"
        except GeneratorExit:
            self.closed = True
            raise
        except Exception as error:
            self.thrown = error
            raise
        return reply


class HandshakeMonitor(StubResourceMonitor):
    def __init__(self):
        super().__init__()
        self.handshake = Handshake()

    async def check(self, prompt=None):
        target = await self.handshake
        return {"target": target, "state": "s", "reason": "r"}


@pytest.fixture
def by_hand(manager):
    monitor = HandshakeMonitor()
    manager.register_agent(monitor)
    manager.register_model(EchoModel(ModelType.OLLAMA, "llama"))
    manager.register_model(EchoModel(ModelType.OPENAI, "gpt"))
    return manager, monitor


def test_what_an_awaited_operation_yields_goes_up_and_what_is_sent_comes_down(by_hand):
    manager, monitor = by_hand
    coro = manager.execute("p")
    assert coro.send(None) == "token"
    with pytest.raises(StopIteration) as finished:
        coro.send("cloud")
    result = finished.value.value
    assert result["routing_decision"]["resource_routing"]["target"] == "cloud"
    assert result["model_id"] == "openai:gpt"


def test_await_gives_an_iterator_that_drives_the_same_way(by_hand):
    manager, _ = by_hand
    coro = manager.execute("p")
    iterator = coro.__await__()
    assert next(iterator) == "token"
    with pytest.raises(StopIteration) as finished:
        iterator.send("local_cpu")
    assert finished.value.value["model_id"] == "ollama:llama"


def test_an_error_thrown_in_reaches_the_awaited_operation(by_hand, exec_log):
    manager, monitor = by_hand
    coro = manager.execute("p")
    assert coro.send(None) == "token"
    with pytest.raises(StopIteration) as finished:
        coro.throw(RuntimeError("thrown in"))
    assert str(monitor.handshake.thrown) == "thrown in"
    # the check failed, which is a warning, and the execution went on
    assert ("WARNING", "resource_monitor check failed: thrown in") in exec_log()
    assert finished.value.value["model_id"] == "ollama:llama"


def test_closing_a_suspended_call_closes_the_awaited_operation_quietly(by_hand, exec_log):
    manager, monitor = by_hand
    coro = manager.execute("p")
    assert coro.send(None) == "token"
    assert coro.close() is None
    assert monitor.handshake.closed
    assert [line for line in exec_log() if line[0] != "INFO"] == []


def test_a_dropped_suspended_call_closes_the_awaited_operation(by_hand):
    manager, monitor = by_hand
    coro = manager.execute("p")
    assert coro.send(None) == "token"
    del coro
    gc.collect()
    assert monitor.handshake.closed


_RESUME_FINISHED = """
from kavren.core.execution import ExecutionManager
from kavren.models.base import BaseModel, ModelType

class Instant(BaseModel):
    async def generate(self, prompt, **parameters):
        return "answer"

manager = ExecutionManager()
manager.register_model(Instant(ModelType.OLLAMA, "llama"))
coro = manager.execute("p")
try:
    coro.send(None)
except StopIteration as finished:
    print("finished", finished.value["response"])
try:
    coro.send(None)
except RuntimeError:
    print("refused")
"""


def test_a_finished_call_gives_its_result_by_send_and_cannot_be_resumed():
    # in a child process: a fault in the coroutine object must fail this test, not end the run
    out = subprocess.run(
        [sys.executable, "-c", _RESUME_FINISHED], capture_output=True, text=True, timeout=60, env=child_env()
    )
    assert (out.returncode, out.stdout.split("\n")) == (0, ["finished answer", "refused", ""]), out.stderr


async def test_a_call_is_awaited_once(wired):
    coro = wired.execute("p")
    assert (await coro)["model_id"] == "ollama:llama"
    with pytest.raises(RuntimeError):
        await coro


def test_asyncio_run_takes_the_coroutine(wired):
    assert asyncio.run(wired.execute("p"))["model_id"] == "ollama:llama"


# --- cancellation and errors that are not ordinary ----------------------------------------------


def _gate_at(manager, point, gate=None, outcome=None):
    """The Step of the named await point, given a gate or an outcome to finish with."""
    step = {
        "check": lambda: manager.resource_monitor.step,
        "measure": lambda: manager.connectivity_monitor.step,
        "action": lambda: manager.connectivity_action_handler.step,
        "generate": lambda: manager.models[ModelType.OLLAMA]["llama"].step,
    }[point]()
    if gate is not None:
        step.gate = gate
    if outcome is not None:
        step.outcome = outcome
    return step


POINTS = ["check", "measure", "action", "generate"]
LATER = {"check": ["measure", "action", "generate"], "measure": ["action", "generate"], "action": ["generate"],
         "generate": []}


UNAWAITED = pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")


@UNAWAITED
@pytest.mark.parametrize("point", POINTS)
async def test_cancelling_the_awaiting_task_propagates_from_every_await(wired, exec_log, point):
    never = asyncio.Event()
    step = _gate_at(wired, point, gate=never)
    task = asyncio.ensure_future(wired.execute("p"))
    for _ in range(200):
        if step.entered:
            break
        await asyncio.sleep(0)
    assert step.entered
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert step.cancelled
    assert all(_gate_at(wired, later).calls == [] for later in LATER[point])
    assert [line for line in exec_log() if line[0] != "INFO"] == []


@UNAWAITED
@pytest.mark.parametrize("point", POINTS)
async def test_an_error_that_is_not_ordinary_passes_every_handler(wired, exec_log, point):
    _gate_at(wired, point, outcome=Halt())
    with pytest.raises(Halt):
        await wired.execute("p")
    assert all(_gate_at(wired, later).calls == [] for later in LATER[point])
    assert [line for line in exec_log() if line[0] != "INFO"] == []


async def test_a_policy_raising_an_error_that_is_not_ordinary_passes_through(wired, exec_log):
    wired.connectivity_policy = StubPolicy(Halt())
    with pytest.raises(Halt):
        await wired.execute("p")
    assert [line for line in exec_log() if line[0] != "INFO"] == []


@UNAWAITED
async def test_cancelled_error_raised_by_a_check_is_not_a_failed_check(wired, exec_log):
    _gate_at(wired, "check", outcome=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await wired.execute("p")
    assert [line for line in exec_log() if line[0] != "INFO"] == []


# --- many calls on one loop ---------------------------------------------------------------------


async def test_a_thousand_concurrent_calls_keep_their_own_values(manager):
    counter = iter(range(10**6))

    def judge(metrics):
        return policy_result(CONNECTED, CLOUD, reason="measurement %d" % metrics["n"])

    monitor = StubResourceMonitor(
        lambda prompt: {"target": "local_cpu", "state": "available", "reason": prompt}, yields=1
    )
    link = StubConnectivityAgent(lambda: dict(METRICS, n=next(counter)), yields=1)
    manager.register_agent(monitor)
    manager.register_agent(link)
    manager.connectivity_policy = StubPolicy(judge)
    manager.connectivity_action_handler = StubAction(lambda result: {"seen": result.reason}, yields=1)
    manager.register_model(EchoModel(ModelType.OLLAMA, "llama", yields=1))

    prompts = ["prompt %d" % i for i in range(1000)]
    results = await asyncio.gather(*(manager.execute(p, parameters={"index": i}) for i, p in enumerate(prompts)))

    assert len({r["request_id"] for r in results}) == 1000
    seen_measurements = set()
    for prompt, result in zip(prompts, results):
        assert result["response"] == {"response": "echo:" + prompt}
        assert result["routing_decision"]["resource_routing"]["reason"] == prompt
        assert result["agent_checks"][0]["result"]["reason"] == prompt
        n = result["connectivity_metrics"]["n"]
        assert result["routing_decision"]["connectivity_routing"]["reason"] == "measurement %d" % n
        assert result["agent_checks"][1]["result"] == {"seen": "measurement %d" % n}
        seen_measurements.add(n)
    assert len(seen_measurements) == 1000
    calls = manager.models[ModelType.OLLAMA]["llama"].step.calls
    assert sorted((args[0], kwargs["index"]) for args, kwargs in calls) == sorted(
        (p, i) for i, p in enumerate(prompts)
    )


# --- nothing is kept after a call ---------------------------------------------------------------


async def test_a_finished_call_keeps_no_reference_to_its_response(wired):
    box = [Marker()]
    watched = weakref.ref(box[0])
    wired.models[ModelType.OLLAMA]["llama"].step.outcome = lambda *a, **k: box.pop()
    result = await wired.execute("p", parameters={"value": Marker()})
    assert result["response"] is watched()
    del result
    wired.models[ModelType.OLLAMA]["llama"].step.calls.clear()
    gc.collect()
    assert watched() is None


def test_an_unstarted_call_releases_its_arguments(wired):
    marker = Marker()
    watched = weakref.ref(marker)
    coro = wired.execute("p", parameters={"value": marker})
    del marker
    coro.close()
    del coro
    assert watched() is None


@UNAWAITED
def test_a_cycle_through_an_unstarted_call_is_collected(wired):
    marker = Marker()
    watched = weakref.ref(marker)
    parameters = {"value": marker}
    coro = wired.execute("p", parameters=parameters)
    parameters["call"] = coro
    del marker, parameters, coro
    gc.collect()
    assert watched() is None
