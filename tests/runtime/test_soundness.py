"""Faults a careful user can provoke in native coroutines and async generators, each answered as
Python answers it: re-entry while running, throws into steps that have not started, deep
recursion, exhausted memory, tracebacks, and cycles the collector must break."""

import asyncio
import gc
import sys
import traceback
import weakref

import pytest

import mirror
from awaitables import Pause
from isolated import run_isolated


def test_a_step_closed_mid_body_leaves_the_generator_running_and_refuses_re_entry(native):
    # The body awaits an object whose __await__ closes the step driving it and advances the
    # generator again. Before "executing" was kept apart, the second advance resumed the C++ frame
    # that was still on the stack.
    out = run_isolated(
        """
        import gc
        import _kavren_testext as native
        import mirror

        class Reenter:
            def __init__(self, seen):
                self.seen, self.gen, self.step = seen, None, None
            def __await__(self):
                self.step.close()
                for advance in (lambda: self.gen.__anext__().send(None), lambda: self.gen.aclose().send(None),
                                lambda: self.gen.athrow(KeyError("k")).send(None)):
                    try:
                        advance()
                    except BaseException as e:
                        self.seen.append((type(e).__name__, str(e)))
                    gc.collect()
                return (yield "pause")

        def trace(module):
            seen, log = [], []
            r = Reenter(seen)
            gen = module.awaiting(r, log)
            r.gen = gen
            first = gen.__anext__()
            try:
                first.send(None)
            except StopIteration as stop:
                seen.append(("item", stop.value))
            r.step = gen.__anext__()
            seen.append(("yielded", r.step.send(None)))
            seen.append(("running", gen.ag_running))
            try:
                gen.__anext__().send(None)
            except RuntimeError as e:
                seen.append(str(e))
            del gen, r, first
            gc.collect()
            return seen + log

        native_trace, python_trace = trace(native), trace(mirror)
        assert native_trace == python_trace, (native_trace, python_trace)
        print(native_trace)
        """
    )
    assert "anext(): asynchronous generator is already running" in out


@pytest.mark.parametrize("module", ["mirror", "native"])
async def test_cancelling_a_scheduled_aclose_runs_the_cleanup_inside_the_generator(native, module):
    impl = native if module == "native" else mirror
    log = []
    gen = impl.cleans_up(asyncio.sleep(0), log)
    assert await gen.__anext__() == 1
    closing = asyncio.ensure_future(gen.aclose())
    closing.cancel()  # before the task's first step: the cancellation is thrown into the generator
    # The clean-up starts with the cancellation; the task's next step then closes the generator
    # where the clean-up awaits, which ends it.
    assert await closing is None
    assert log == ["cleanup"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


@pytest.mark.parametrize("module", ["mirror", "native"])
def test_a_generator_left_mid_iteration_is_closed_by_the_loop_at_shutdown(native, module):
    impl = native if module == "native" else mirror
    log = []

    async def consume():
        gen = impl.cleans_up(asyncio.sleep(0), log)
        await gen.__anext__()
        return gen  # kept alive, so only shutdown_asyncgens closes it

    loop = asyncio.new_event_loop()
    try:
        gen = loop.run_until_complete(consume())
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    assert log == ["cleanup", "cleaned"]
    del gen


def test_deep_nested_awaits_raise_recursion_error_as_python_does(native):
    run_isolated(
        """
        import asyncio, sys
        import _kavren_testext as native
        import mirror

        for module in (mirror, native):
            try:
                asyncio.run(module.nest(100_000))
            except RecursionError as e:
                print(module.__name__, "RecursionError")
            else:
                raise AssertionError("no RecursionError from " + module.__name__)
        assert asyncio.run(native.nest(200)) == 200
        """
    )


def test_memory_exhausted_in_the_runtime_is_memory_error(native):
    out = run_isolated(
        """
        import _testcapi
        import _kavren_testext as native

        nomemory, restore, make = _testcapi.set_nomemory, _testcapi.remove_mem_hooks, native.returns
        for attempt in range(40):
            nomemory(attempt, attempt + 1)  # only the attempt-th allocation fails
            try:
                coro = make(1)
            except MemoryError:
                restore()
                print("MemoryError")
            else:
                restore()
                coro.close()
        print("done")
        """
    )
    assert "MemoryError" in out.split()
    assert out.split()[-1] == "done"


def frames_of(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


@pytest.mark.parametrize("module", ["mirror", "native"])
def test_tracebacks_show_where_the_error_was_raised(native, module):
    impl = native if module == "native" else mirror

    async def inner():
        raise ValueError("deep")

    with pytest.raises(ValueError) as raised:
        asyncio.run(impl.awaits(inner()))
    assert "inner" in frames_of(raised.value)

    def exhausted():
        return next(iter([]))

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as converted:
        asyncio.run(impl.calls(exhausted))
    assert isinstance(converted.value.__cause__, StopIteration)
    assert "exhausted" in frames_of(converted.value.__cause__)


class Marker:
    pass


def test_cycles_through_native_coroutines_generators_and_steps_are_collected(native):
    markers = [Marker(), Marker(), Marker()]
    log = [markers[0]]
    coro = native.awaits_then_logs(Pause(), log)
    coro.send(None)
    log.append(coro)  # coroutine -> its arguments -> log -> coroutine
    gen_log = [markers[1]]
    gen = native.awaiting(Pause(), gen_log)
    gen_log.append(gen)  # generator -> its arguments -> log -> generator
    step_log = [markers[2]]
    stepped = native.awaiting(Pause(), step_log)
    step = stepped.__anext__()
    step_log.append(step)  # step -> generator -> its arguments -> log -> step
    refs = [weakref.ref(m) for m in markers]
    del coro, gen, step, stepped, log, gen_log, step_log, markers
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_a_native_function_shows_the_collector_everything_it_holds(native):
    fn = native.returns
    holder = type("Holder", (), {})()
    saved = fn.__module__, fn.__doc__
    try:
        fn.__module__, fn.__doc__ = holder, [holder]
        referents = gc.get_referents(fn)
        assert holder in referents and fn.__doc__ in referents
        assert fn.__code__ in referents or any(r is fn.__code__ for r in gc.get_referents(fn))
    finally:
        fn.__module__, fn.__doc__ = saved


def test_a_bad_throw_gets_the_interpreters_errors(native):
    for impl in (mirror, native):
        coro = impl.awaits(Pause())
        coro.send(None)
        with pytest.raises(TypeError, match="throw expected at most 3 arguments, got 4"):
            coro.throw(ValueError, None, None, None)
        with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
            coro.throw(1)
        coro.close()
