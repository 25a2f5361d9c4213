"""Native coroutines and async generators against their Python originals (tests/runtime/mirror.py):
the same operations in the same order give the same values, errors (type and text), states,
warnings and clean-up order, with a collection between every two steps. Fixed sequences cover
the cases that matter; Hypothesis looks for any other difference."""

import gc
import os
import subprocess
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import mirror
from awaitables import Fail, FailLater, Manager, Pause

# name -> (function name, kind, arguments given the run's log)
SCENARIOS = {
    "returns": ("returns", "coro", lambda log: (5,)),
    "raises": ("raises", "coro", lambda log: (ValueError("boom"),)),
    "raises-stop": ("raises", "coro", lambda log: (StopIteration(3),)),
    "awaits-pause": ("awaits", "coro", lambda log: (Pause(),)),
    "awaits-fail": ("awaits", "coro", lambda log: (Fail(),)),
    "awaits-fail-later": ("awaits", "coro", lambda log: (FailLater(),)),
    "awaits-not-awaitable": ("awaits", "coro", lambda log: (3,)),
    "awaits-both": ("awaits_both", "coro", lambda log: (Pause(), FailLater())),
    "awaits-then-logs": ("awaits_then_logs", "coro", lambda log: (Pause(), log)),
    "with-manager": ("with_manager", "coro", lambda log: (Manager(log), Pause(), log)),
    "with-manager-failing": ("with_manager", "coro", lambda log: (Manager(log), FailLater(), log)),
    "yields": ("yields", "agen", lambda log: ([1, 2, 3],)),
    "yields-nothing": ("yields", "agen", lambda log: ([],)),
    "catches": ("catches", "agen", lambda log: (log,)),
    "cleans-up": ("cleans_up", "agen", lambda log: (Pause(), log)),
    "awaiting": ("awaiting", "agen", lambda log: (Pause(), log)),
    "awaiting-fail": ("awaiting", "agen", lambda log: (FailLater(), log)),
    "echoes": ("echoes", "agen", lambda log: (log,)),
}

CORO_OPS = [
    "send None",
    "send 7",
    "throw ValueError",
    "throw3 ValueError",
    "throw KeyError",
    "throw GeneratorExit",
    "throw StopIteration",
    "close",
]
AGEN_OPS = [
    "anext",
    "asend 7",
    "athrow ValueError",
    "athrow3 ValueError",
    "athrow GeneratorExit",
    "aclose",
    "step send None",
    "step send 9",
    "step throw ValueError",
    "step throw KeyError",
    "step close",
    "first send None",
    "first throw ValueError",
]


def shown(value):
    if value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [shown(v) for v in value]
    return type(value).__name__


def error(e):
    cause = type(e.__cause__).__name__ if e.__cause__ is not None else None
    return ("raised", type(e).__name__, str(e), cause)


def outcome(call):
    try:
        return ("value", shown(call()))
    except StopIteration as e:
        return ("stop", shown(e.value))
    except BaseException as e:  # noqa: BLE001 - every outcome is compared
        return error(e)


def exception(name):
    return {"ValueError": ValueError("thrown"), "KeyError": KeyError("k"), "GeneratorExit": GeneratorExit(),
            "StopIteration": StopIteration(4)}[name]


class Run:
    """One scenario under a sequence of operations; `trace` is everything observable."""

    def __init__(self, module, scenario, hooks):
        fn_name, self.kind, make_args = SCENARIOS[scenario]
        self.log = []
        self.trace = []
        self.steps = []
        self.hooked = []
        self.obj = getattr(module, fn_name)(*make_args(self.log))
        self.hooks = hooks

    def apply(self, op):
        words = op.split()
        obj = self.obj
        if words[0] == "send":
            arg = None if words[1] == "None" else int(words[1])
            return outcome(lambda: obj.send(arg))
        if words[0] in ("throw", "athrow"):
            exc = exception(words[1])
            call = (lambda: obj.throw(exc)) if words[0] == "throw" else (lambda: self.keep(obj.athrow(exc)))
            return outcome(call)
        if words[0] in ("throw3", "athrow3"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                if words[0] == "throw3":
                    return outcome(lambda: obj.throw(ValueError, "three"))
                return outcome(lambda: self.keep(obj.athrow(ValueError, "three")))
        if words[0] == "close":
            return outcome(obj.close)
        if words[0] == "anext":
            return outcome(lambda: self.keep(obj.__anext__()))
        if words[0] == "asend":
            return outcome(lambda: self.keep(obj.asend(int(words[1]))))
        if words[0] == "aclose":
            return outcome(lambda: self.keep(obj.aclose()))
        if words[0] in ("step", "first"):
            if not self.steps:
                return ("no step",)
            step = self.steps[-1] if words[0] == "step" else self.steps[0]
            if words[1] == "send":
                arg = None if words[2] == "None" else int(words[2])
                return outcome(lambda: step.send(arg))
            if words[1] == "throw":
                exc = exception(words[2])
                return outcome(lambda: step.throw(exc))
            return outcome(step.close)
        raise AssertionError(op)

    def keep(self, step):
        self.steps.append(step)
        return None

    def state(self):
        if self.kind == "coro":
            return (self.obj.cr_running, self.obj.cr_await is None)
        return (self.obj.ag_running, self.obj.ag_await is None)

    def firstiter(self, gen):
        self.hooked.append("firstiter")

    def finalizer(self, gen):
        # What an event loop does with a dropped generator: close it, driving the close by hand.
        self.hooked.append("finalizer")
        step = gen.aclose()
        for _ in range(4):
            result = outcome(lambda: step.send(None))
            self.hooked.append(result)
            if result[0] != "value":
                break


def run(module, scenario, ops, hooks=False):
    unraisable = []
    previous_hook = sys.unraisablehook
    previous_hooks = sys.get_asyncgen_hooks()
    sys.unraisablehook = lambda u: unraisable.append((type(u.exc_value).__name__, str(u.exc_value)))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = Run(module, scenario, hooks)
            try:
                if hooks:
                    sys.set_asyncgen_hooks(firstiter=r.firstiter, finalizer=r.finalizer)
                for op in ops:
                    result = r.apply(op)
                    r.trace.append((op, result, r.state(), list(r.log)))
                    gc.collect()
            finally:
                sys.set_asyncgen_hooks(*previous_hooks)
            trace, log, hooked = r.trace, r.log, r.hooked
            del r
            gc.collect()
            gc.collect()
    finally:
        sys.unraisablehook = previous_hook
    messages = [(w.category.__name__, str(w.message)) for w in caught]
    return {"trace": trace, "log": log, "hooks": hooked, "unraisable": unraisable, "warnings": messages}


def assert_same(native, scenario, ops, hooks=False):
    expected = run(mirror, scenario, ops, hooks)
    got = run(native, scenario, ops, hooks)
    assert got == expected


@pytest.fixture(autouse=True)
def _collect_only_what_the_test_made():
    # Everything alive before the test moves to the permanent generation, so the collection after
    # every step looks at the scenario's objects only.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


CASES = [
    ("returns", ["send None", "send None"]),
    ("returns", ["send 7", "send None"]),
    ("returns", ["throw ValueError", "send None"]),
    ("returns", ["close", "send None"]),
    ("returns", []),
    ("raises", ["send None", "throw KeyError"]),
    ("raises-stop", ["send None"]),
    ("raises", ["throw StopIteration"]),
    ("awaits-pause", ["send None", "send 7"]),
    ("awaits-pause", ["send None", "throw ValueError", "send None"]),
    ("awaits-pause", ["send None", "throw3 ValueError"]),
    ("awaits-pause", ["send None", "throw GeneratorExit"]),
    ("awaits-pause", ["send None", "close", "close"]),
    ("awaits-pause", ["send None"]),  # dropped while suspended
    ("awaits-fail", ["send None"]),
    ("awaits-fail-later", ["send None", "send None"]),
    ("awaits-not-awaitable", ["send None"]),
    ("awaits-both", ["send None", "send 1", "send 2"]),
    ("awaits-then-logs", ["send None", "throw KeyError"]),
    ("awaits-then-logs", ["send None", "close"]),
    ("with-manager", ["send None", "send None", "send 3", "send None"]),
    ("with-manager", ["send None", "send None", "throw ValueError", "send None"]),
    ("with-manager-failing", ["send None", "send None", "send None", "send None", "send None"]),
    ("yields", ["anext", "step send None", "anext", "step send None", "anext", "step send None", "anext",
                "step send None", "anext", "step send None"]),
    ("yields", ["anext", "step send None", "step send None"]),  # a reused __anext__() awaitable
    ("yields", ["asend 7"]),
    ("yields", ["asend 7", "step send None"]),
    ("yields-nothing", ["anext", "step send None", "aclose", "step send None"]),
    ("catches", ["anext", "step send None", "athrow ValueError", "step send None", "anext", "step send None"]),
    ("catches", ["anext", "step send None", "anext", "step throw ValueError", "anext", "step send None"]),
    ("catches", ["athrow ValueError", "step send None"]),  # into a generator that has not started
    ("catches", ["anext", "step throw ValueError"]),  # a throw into a step that has not started
    ("catches", ["anext", "step send None", "athrow3 ValueError", "step send None"]),
    ("cleans-up", ["anext", "step send None", "aclose", "step send None", "step send None"]),
    ("cleans-up", ["anext", "step send None", "aclose", "step throw KeyError"]),  # cancelled aclose
    ("cleans-up", ["anext", "step send None", "aclose", "step send None", "step throw ValueError"]),
    ("cleans-up", ["anext", "step send None"]),  # dropped mid-iteration without a loop
    ("cleans-up", ["anext", "step send None", "anext"]),
    ("awaiting", ["anext", "step send None", "anext", "step send None", "step send 5", "anext", "step send None"]),
    ("awaiting", ["anext", "step send None", "anext", "step send None", "step close", "anext", "step send None"]),
    ("awaiting", ["anext", "step send None", "anext", "step send None", "step close", "aclose", "step send None"]),
    ("awaiting", ["anext", "step send None", "anext", "step send None", "anext", "step send None"]),
    ("awaiting", ["anext", "step send None", "anext", "step send None", "step throw KeyError"]),
    ("awaiting", ["anext", "anext", "first send None", "step send None"]),
    ("awaiting-fail", ["anext", "step send None", "anext", "step send None", "step send None"]),
    ("echoes", ["anext", "step send None", "asend 7", "step send None", "asend 7", "step send 9"]),
    ("echoes", ["anext", "step send None", "athrow GeneratorExit", "step send None"]),
    ("echoes", ["aclose", "step send None", "anext", "step send None"]),
]


@pytest.mark.parametrize("hooks", [False, True], ids=["no-loop", "loop-hooks"])
@pytest.mark.parametrize("scenario, ops", CASES, ids=[f"{s}:{','.join(o)}" for s, o in CASES])
def test_native_behaves_as_python(native, scenario, ops, hooks):
    if hooks and SCENARIOS[scenario][1] != "agen":
        pytest.skip("event loop hooks concern async generators")
    assert_same(native, scenario, ops, hooks)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_no_sequence_of_operations_tells_them_apart(native, data):
    scenario = data.draw(st.sampled_from(sorted(SCENARIOS)), label="scenario")
    alphabet = CORO_OPS if SCENARIOS[scenario][1] == "coro" else AGEN_OPS
    ops = data.draw(st.lists(st.sampled_from(alphabet), max_size=10), label="ops")
    hooks = SCENARIOS[scenario][1] == "agen" and data.draw(st.booleans(), label="hooks")
    assert_same(native, scenario, ops, hooks)


@pytest.mark.skipif(os.environ.get("PYTHONMALLOC") == "debug", reason="already under the debug allocator")
def test_the_comparison_holds_under_the_debug_allocator(native):
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x", __file__],
        capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]


@pytest.mark.parametrize("name", ["returns", "awaits_both", "with_manager", "yields", "cleans_up"])
def test_introspection_sees_what_it_sees_for_python(native, name):
    import asyncio
    import inspect

    py_fn, native_fn = getattr(mirror, name), getattr(native, name)
    for check in (inspect.iscoroutinefunction, inspect.isasyncgenfunction, inspect.isfunction, inspect.isroutine):
        assert check(native_fn) == check(py_fn)
    assert str(inspect.signature(native_fn)) == str(inspect.signature(py_fn))
    assert inspect.getclosurevars(native_fn).nonlocals == inspect.getclosurevars(py_fn).nonlocals == {}
    args = [Pause()] * len(inspect.signature(py_fn).parameters)
    made = [py_fn(*args), native_fn(*args)]
    try:
        assert [m.__qualname__ for m in made] == [name, name]
        if inspect.iscoroutinefunction(py_fn):
            assert [asyncio.iscoroutine(m) for m in made] == [True, True]
            assert [(m.cr_running, m.cr_await) for m in made] == [(False, None)] * 2
        else:
            assert [(m.ag_running, m.ag_await) for m in made] == [(False, None)] * 2
    finally:
        for m in made:
            if hasattr(m, "close"):
                m.close()
