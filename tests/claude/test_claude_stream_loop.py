"""A token stream and the event loop that runs it: the loop's async-generator hooks see it as
they see Python's own async generators, so a stream left open is still closed properly."""

import asyncio
import contextlib
import gc
import sys
import weakref

from fakes.messages_api import Events


@contextlib.contextmanager
def recording_hooks():
    """Recorders in place of the running loop's async-generator hooks. Each run of a loop installs
    its own hooks, so this is entered from inside the test's coroutine."""
    saved = sys.get_asyncgen_hooks()
    seen = {"firstiter": [], "finalizer": []}
    # First uses are kept as weak references, so that recording one keeps nothing alive.
    sys.set_asyncgen_hooks(
        firstiter=lambda agen: seen["firstiter"].append(weakref.ref(agen)), finalizer=seen["finalizer"].append
    )
    try:
        yield seen
    finally:
        sys.set_asyncgen_hooks(*saved)


async def test_first_use_reports_the_stream_and_dropping_it_hands_it_to_the_finalizer(ready_model, api):
    api.reply(Events(["a", "b"]))
    with recording_hooks() as hooks:
        stream = ready_model.generate_streaming("p")
        assert hooks["firstiter"] == []  # nothing happens before the first request
        assert await stream.__anext__() == "a"
        assert await stream.__anext__() == "b"
        assert [ref() for ref in hooks["firstiter"]] == [stream]

        stream_id = id(stream)
        del stream
        gc.collect()
        assert [id(s) for s in hooks["finalizer"]] == [stream_id]
    await hooks["finalizer"].pop().aclose()


async def test_a_finished_stream_is_not_handed_to_the_finalizer(ready_model, api):
    api.reply(Events(["a"]))
    with recording_hooks() as hooks:
        stream = ready_model.generate_streaming("p")
        assert [chunk async for chunk in stream] == ["a"]
        del stream
        gc.collect()
    assert hooks["finalizer"] == []


def test_a_stream_left_open_is_closed_when_its_loop_shuts_down(make_model, api, sdk_calls):
    model = make_model()
    model.is_ready = True  # readiness is a plain flag; no test request is needed here
    calls = sdk_calls(model)
    api.reply(Events(["a", "b", "c"]))
    kept = []

    async def main():
        stream = model.generate_streaming("p")
        kept.append(stream)
        assert await stream.__anext__() == "a"

    asyncio.run(main())
    assert calls.stream_exits == [GeneratorExit]


def test_closing_can_run_as_an_asyncio_task(make_model, api, sdk_calls):
    model = make_model()
    model.is_ready = True
    calls = sdk_calls(model)
    api.reply(Events(["a", "b"]))

    async def main():
        stream = model.generate_streaming("p")
        assert await stream.__anext__() == "a"
        await asyncio.create_task(stream.aclose())

    asyncio.run(main())
    assert calls.stream_exits == [GeneratorExit]
