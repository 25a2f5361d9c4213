"""ClaudeModel.generate_streaming: the token stream over the SDK's stream helper and a real SSE server."""

import asyncio
import collections.abc
import inspect

import anthropic
import httpx
import pytest

from fakes.messages_api import Events, RawStream, Status

from kavren.monitoring.metrics import PerformanceMetrics

HAIKU = "claude-3-haiku-20240307"
NOT_READY = "Model not initialized. Call initialize() first."


def user(text):
    return {"role": "user", "content": text}


async def drain(stream):
    return [chunk async for chunk in stream]


def test_is_an_async_generator_function(ready_model):
    from kavren.models.claude import ClaudeModel

    assert inspect.isasyncgenfunction(ClaudeModel.generate_streaming)
    assert isinstance(ready_model.generate_streaming("p"), collections.abc.AsyncGenerator)


@pytest.mark.parametrize("pieces", [
    ["Hel", "lo"],
    ["Once", " upon", " a", " time", ",", " 🌍", " naïve\n", "end."],
    ["", "only after an empty delta"],
])
async def test_pieces_are_delivered_unchanged_and_in_order(ready_model, api, encoding, pieces):
    api.reply(Events(pieces))

    chunks = await drain(ready_model.generate_streaming("Tell me"))

    assert chunks == pieces
    metrics = ready_model.last_metrics
    assert metrics["model_name"] == HAIKU
    assert metrics["model_type"] == "claude"
    assert metrics["input_tokens"] == len(encoding.encode("Tell me"))
    # Counted once on the joined text, which differs from summing per piece.
    assert metrics["output_tokens"] == len(encoding.encode("".join(pieces)))


async def test_stream_ends_and_stays_ended(ready_model, api):
    api.reply(Events(["a", "b"]))
    stream = ready_model.generate_streaming("p")
    assert await drain(stream) == ["a", "b"]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_empty_text_stream_ends_without_a_chunk(ready_model, api):
    api.reply(Events([]))
    assert await drain(ready_model.generate_streaming("p")) == []
    assert ready_model.last_metrics["output_tokens"] == 0


@pytest.mark.parametrize("extra", [{}, {"stream": True}, {"stream": False}, {"stream": "yes"}])
async def test_stream_keyword_never_reaches_the_sdk_helper(ready_model, api, sdk_calls, extra):
    # The execution core always passes "stream"; the SDK's helper streams by itself and refuses it.
    calls = sdk_calls(ready_model)
    api.reply(Events(["streamed ", "text"]))

    chunks = await drain(ready_model.generate_streaming("p", **extra))

    assert chunks == ["streamed ", "text"]
    assert calls.calls[0][0] == "stream"
    assert calls.keywords() == ["model", "messages", "max_tokens"]
    assert api.bodies[-1]["stream"] is True


async def test_request_keywords_and_body(ready_model, api, sdk_calls):
    calls = sdk_calls(ready_model)

    await drain(ready_model.generate_streaming("p", "rid-1", None, max_tokens=12, system="Be terse.",
                                               stop_sequences=["\n\n"]))

    assert calls.calls == [("stream", [("model", HAIKU), ("messages", [user("p")]), ("max_tokens", 12),
                                       ("system", "Be terse."), ("stop_sequences", ["\n\n"])])]
    body = api.bodies[-1]
    assert body["max_tokens"] == 12 and body["system"] == "Be terse." and body["stop_sequences"] == ["\n\n"]
    assert "request_id" not in body and "context" not in body


async def test_context_messages_precede_the_prompt_and_count(ready_model, api, encoding):
    context = [{"role": "assistant", "content": "An earlier answer."},
               {"content": "A follow-up without a role."}]

    await drain(ready_model.generate_streaming("The prompt", context=context))

    assert api.bodies[-1]["messages"] == [
        {"role": "assistant", "content": "An earlier answer."},
        user("A follow-up without a role."),
        user("The prompt"),
    ]
    expected = sum(len(encoding.encode(t)) for t in ("The prompt", "An earlier answer.", "A follow-up without a role."))
    assert ready_model.last_metrics["input_tokens"] == expected


async def test_empty_context_entries_are_skipped(ready_model, api, encoding):
    context = [{"role": "assistant", "content": ""}, {"role": "assistant"}, {"content": None},
               {"content": 0}, {"role": "system", "content": "kept", "name": "ignored"}]

    await drain(ready_model.generate_streaming("p", context=context))

    assert api.bodies[-1]["messages"] == [{"role": "system", "content": "kept"}, user("p")]
    assert ready_model.last_metrics["input_tokens"] == len(encoding.encode("p")) + len(encoding.encode("kept"))


@pytest.mark.parametrize("context", [[], None])
async def test_no_context(ready_model, api, context):
    await drain(ready_model.generate_streaming("p", context=context))
    assert api.bodies[-1]["messages"] == [user("p")]


async def test_special_token_text_anywhere(ready_model, api, encoding):
    prompt, earlier, pieces = "<|endoftext|>", "see <|fim_prefix|>", ["<|endof", "text|>", " done"]
    api.reply(Events(pieces))

    chunks = await drain(ready_model.generate_streaming(prompt, context=[{"content": earlier}]))

    assert chunks == pieces
    metrics = ready_model.last_metrics
    assert metrics["input_tokens"] == len(encoding.encode_ordinary(prompt)) + len(encoding.encode_ordinary(earlier))
    assert metrics["output_tokens"] == len(encoding.encode_ordinary("".join(pieces)))


@pytest.mark.parametrize("args, kwargs, name", [
    ((5,), {}, "prompt"),
    (("p",), {"context": ({"content": "tuple"},)}, "context"),
    (("p",), {"context": {"content": "dict"}}, "context"),
    (("p",), {"request_id": 1}, "request_id"),
    (("p", None, "not a list"), {}, "context"),
])
def test_wrong_types_are_refused_by_the_call(ready_model, api, args, kwargs, name):
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type" % name):
        ready_model.generate_streaming(*args, **kwargs)
    assert api.requests == []


async def test_not_ready_fails_at_the_first_chunk(make_model, api, claude_log):
    model = make_model()
    stream = model.generate_streaming("p")  # the call itself does nothing yet

    with pytest.raises(RuntimeError) as info:
        await stream.__anext__()
    assert str(info.value) == NOT_READY
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert not hasattr(model, "last_metrics")
    assert api.requests == []
    assert claude_log.records() == []


async def test_not_ready_leaves_earlier_metrics(ready_model, api):
    await drain(ready_model.generate_streaming("p"))
    earlier = ready_model.last_metrics
    await ready_model.shutdown()
    with pytest.raises(RuntimeError, match="^Model not initialized"):
        await ready_model.generate_streaming("p").__anext__()
    assert ready_model.last_metrics is earlier


async def test_a_stream_never_read_sends_nothing(ready_model, api):
    stream = ready_model.generate_streaming("p")
    del stream
    assert api.requests == []
    assert not hasattr(ready_model, "last_metrics")


async def test_request_id_reaches_the_collector(ready_model):
    await drain(ready_model.generate_streaming("p", request_id="s-1"))
    recorded = ready_model.metrics_collector.get_metrics("s-1")
    assert isinstance(recorded, PerformanceMetrics)
    assert recorded.to_dict() == ready_model.last_metrics


@pytest.mark.parametrize("request_id", ["", None])
async def test_without_request_id_nothing_is_collected(ready_model, request_id):
    await drain(ready_model.generate_streaming("p", request_id=request_id))
    assert len(ready_model.metrics_collector) == 0


async def test_each_run_resets_last_metrics_first(ready_model, api):
    await drain(ready_model.generate_streaming("p"))
    assert ready_model.last_metrics
    api.reply(Events(["x", "y"]))
    stream = ready_model.generate_streaming("p")
    assert await stream.__anext__() == "x"
    assert ready_model.last_metrics == {}
    await stream.aclose()


async def test_disconnect_mid_stream_gives_the_error_chunk_then_raises(ready_model, api, claude_log, sdk_calls):
    calls = sdk_calls(ready_model)
    api.reply(Events(["First", " second", " third"], break_after=1))
    stream = ready_model.generate_streaming("p", request_id="broken")

    assert await stream.__anext__() == "First"
    chunk = await stream.__anext__()
    # Newer SDKs wrap the transport error; older ones let httpx's own through.
    with pytest.raises((anthropic.APIConnectionError, httpx.TransportError)) as info:
        await stream.__anext__()

    assert chunk == "\nError: %s" % info.value
    assert "incomplete chunked read" in chunk
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert claude_log.records() == [("ERROR", "Error generating streaming response: %s" % info.value)]
    assert ready_model.last_metrics == {}
    assert len(ready_model.metrics_collector) == 0
    # The SDK stream was left with the error.
    assert calls.stream_exits == [type(info.value)]


@pytest.mark.parametrize("status, error", [(400, anthropic.BadRequestError), (404, anthropic.NotFoundError),
                                           (401, anthropic.AuthenticationError)])
async def test_error_status_is_the_only_chunk(ready_model, api, claude_log, status, error):
    api.reply(Status(status, "refused for the test"))
    stream = ready_model.generate_streaming("p")

    chunk = await stream.__anext__()
    with pytest.raises(error) as info:
        await stream.__anext__()

    assert chunk == "\nError: %s" % info.value
    assert "refused for the test" in chunk
    assert claude_log.records() == [("ERROR", "Error generating streaming response: %s" % info.value)]


@pytest.mark.parametrize("body, error", [
    ('event: message_start\ndata: {not json\n\n', ValueError),
    ('event: error\ndata: {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}\n\n',
     anthropic.APIStatusError),
])
async def test_malformed_or_failing_event_stream(ready_model, api, claude_log, body, error):
    api.reply(RawStream(body))
    stream = ready_model.generate_streaming("p")

    chunk = await stream.__anext__()
    with pytest.raises(error) as info:
        await stream.__anext__()

    assert chunk == "\nError: %s" % info.value
    assert claude_log.records() == [("ERROR", "Error generating streaming response: %s" % info.value)]
    assert ready_model.last_metrics == {}


@pytest.mark.parametrize("context, error", [
    (["just a text"], AttributeError),
    ([{"content": "fine"}, 7], AttributeError),
    ([{"content": 42}], TypeError),
    ([{"content": ["a", "list"]}], TypeError),
])
async def test_bad_context_entries_end_in_the_error_chunk(ready_model, api, claude_log, context, error):
    stream = ready_model.generate_streaming("p", context=context)

    chunk = await stream.__anext__()
    with pytest.raises(error) as info:
        await stream.__anext__()

    assert chunk == "\nError: %s" % info.value
    assert claude_log.records() == [("ERROR", "Error generating streaming response: %s" % info.value)]
    assert api.requests == []
    assert ready_model.last_metrics == {}


async def test_closing_after_the_error_chunk_raises_nothing(ready_model, api):
    api.reply(Status(400))
    stream = ready_model.generate_streaming("p")
    assert (await stream.__anext__()).startswith("\nError: ")
    await stream.aclose()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_closing_after_the_first_chunk(ready_model, api, claude_log, sdk_calls):
    calls = sdk_calls(ready_model)
    api.reply(Events(["one", "two", "three"]))
    stream = ready_model.generate_streaming("p", request_id="closed")

    assert await stream.__anext__() == "one"
    await stream.aclose()

    assert claude_log.records() == []
    assert ready_model.last_metrics == {}
    assert len(ready_model.metrics_collector) == 0
    assert calls.stream_exits == [GeneratorExit]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.parametrize("interruption", [asyncio.CancelledError, KeyboardInterrupt])
async def test_cancellation_passes_through_unlogged(ready_model, api, claude_log, sdk_calls, interruption):
    calls = sdk_calls(ready_model)
    api.reply(Events(["one", "two"]))
    stream = ready_model.generate_streaming("p", request_id="cancelled")
    assert await stream.__anext__() == "one"

    with pytest.raises(interruption):
        await stream.athrow(interruption())

    assert calls.stream_exits == [interruption]
    assert claude_log.records() == []
    assert ready_model.last_metrics == {}
    assert len(ready_model.metrics_collector) == 0


async def test_an_ordinary_error_thrown_in_becomes_the_error_chunk(ready_model, api, claude_log, sdk_calls):
    calls = sdk_calls(ready_model)
    api.reply(Events(["one", "two"]))
    stream = ready_model.generate_streaming("p")
    assert await stream.__anext__() == "one"

    assert await stream.athrow(ValueError("consumer gave up")) == "\nError: consumer gave up"
    with pytest.raises(ValueError, match="^consumer gave up$"):
        await stream.__anext__()
    assert calls.stream_exits == [ValueError]
    assert claude_log.records() == [("ERROR", "Error generating streaming response: consumer gave up")]


async def test_next_stream_after_a_closed_one(ready_model, api):
    api.reply(Events(["a", "b"]), Events(["c", "d"]))
    first = ready_model.generate_streaming("p")
    assert await first.__anext__() == "a"
    await first.aclose()
    assert await drain(ready_model.generate_streaming("p")) == ["c", "d"]
    assert len(api.requests) == 2


async def test_unknown_keyword_fails_inside_the_stream(ready_model, api, claude_log):
    # Extras are passed to the SDK unchecked; one it does not know is a failed run, not a crash.
    stream = ready_model.generate_streaming("p", no_such_option=1)
    chunk = await stream.__anext__()
    with pytest.raises(TypeError) as info:
        await stream.__anext__()
    assert chunk == "\nError: %s" % info.value
    assert "no_such_option" in chunk
    assert api.requests == []
    assert len(claude_log.records()) == 1
