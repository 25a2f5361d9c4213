"""generate_streaming driven out of order, each case ending as a Python async generator of the
same shape ends: a value sent at the start, a throw or close before the first chunk, two tasks
asking at once, a reused __anext__() awaitable, and cancellation at every chunk."""

import asyncio

import pytest

from fakes.messages_api import Events

PIECES = ["Hel", "lo", " there"]


async def drain(stream):
    return [chunk async for chunk in stream]


async def test_a_value_sent_at_the_start_is_refused_and_the_stream_still_runs(ready_model, api):
    api.reply(Events(PIECES))
    stream = ready_model.generate_streaming("p")
    with pytest.raises(TypeError, match="can't send non-None value to a just-started async generator"):
        await stream.asend("early")
    assert await drain(stream) == PIECES


@pytest.mark.parametrize("end", ["athrow", "aclose"])
async def test_a_throw_or_close_before_the_first_chunk_ends_it_without_a_request(ready_model, api, sdk_calls, end):
    calls = sdk_calls(ready_model)
    stream = ready_model.generate_streaming("p")
    if end == "athrow":
        with pytest.raises(ValueError, match="from outside"):
            await stream.athrow(ValueError("from outside"))
    else:
        assert await stream.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert calls.calls == [] and calls.stream_exits == []


async def test_two_tasks_asking_at_once_get_consecutive_chunks(ready_model, api):
    api.reply(Events(PIECES))
    stream = ready_model.generate_streaming("p")
    first, second = asyncio.ensure_future(stream.__anext__()), asyncio.ensure_future(stream.__anext__())
    assert await asyncio.gather(first, second) == PIECES[:2]
    assert await drain(stream) == PIECES[2:]


async def test_a_reused_anext_awaitable_is_refused(ready_model, api):
    api.reply(Events(PIECES))
    stream = ready_model.generate_streaming("p")
    step = stream.__anext__()
    assert await step == PIECES[0]
    with pytest.raises(RuntimeError, match=r"cannot reuse already awaited __anext__\(\)/asend\(\)"):
        await step
    assert await drain(stream) == PIECES[1:]


@pytest.mark.parametrize("after", range(len(PIECES) + 1))
async def test_cancelling_a_task_waiting_in_anext_exits_the_sdk_stream(ready_model, api, sdk_calls, after):
    calls = sdk_calls(ready_model)
    api.reply(Events(PIECES))
    stream = ready_model.generate_streaming("p")
    for piece in PIECES[:after]:
        assert await stream.__anext__() == piece
    waiting = asyncio.ensure_future(stream.__anext__())
    waiting.cancel()  # before its first step: the cancellation goes into the generator
    with pytest.raises(asyncio.CancelledError):
        await waiting
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    # Not started: nothing was opened. Started: the SDK's stream was exited with the cancellation.
    assert calls.stream_exits == ([] if after == 0 else [asyncio.CancelledError])
