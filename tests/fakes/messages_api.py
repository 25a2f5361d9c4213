"""A stand-in for Anthropic's Messages API on 127.0.0.1.

The server runs on its own thread and event loop: the Claude adapter calls the SDK's synchronous
client from inside coroutines, which blocks the caller's loop, so a server on that same loop
could never answer.

Replies are queued with `reply(...)` and served in order; with nothing queued a request gets
`json_reply` (`Text("ok")`), or `stream_reply` (`Events(["o", "k"])`) when its body asks for a
stream. Every request body is recorded, parsed with its key order kept.
"""

import itertools
import json

from aiohttp import web

from fakes.threaded import RawStream, ThreadedServer

__all__ = ["FakeMessagesAPI", "Text", "Content", "Body", "Status", "Events", "RawStream"]

_ids = itertools.count(1)


def _message(model, content):
    return {
        "id": "msg_fake_%d" % next(_ids),
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 1, "output_tokens": 1},
    }


class Content:
    """A message reply whose content is the given list of blocks (an empty list is allowed)."""

    def __init__(self, blocks):
        self.blocks = blocks

    async def respond(self, request, body):
        return web.json_response(_message(body.get("model"), self.blocks))


class Text(Content):
    """A message reply with one text block."""

    def __init__(self, text):
        super().__init__([{"type": "text", "text": text}])


class Body:
    """A reply whose JSON body is exactly `value`, whatever its shape."""

    def __init__(self, value, status=200):
        self.value = value
        self.status = status

    async def respond(self, request, body):
        return web.json_response(self.value, status=self.status)


class Status:
    """An API error reply. The SDK is told not to retry it, so a test sees the failure at once."""

    def __init__(self, status, message="fake failure", error_type="invalid_request_error"):
        self.status = status
        self.message = message
        self.error_type = error_type

    async def respond(self, request, body):
        payload = {"type": "error", "error": {"type": self.error_type, "message": self.message}}
        return web.json_response(payload, status=self.status, headers={"x-should-retry": "false"})


def _sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode("utf-8")


class Events:
    """A server-sent event stream of one text block delivered as the given deltas.

    With `break_after=n` the connection is dropped after the n-th delta, before the body is
    complete, as a server that dies mid-reply would.
    """

    def __init__(self, pieces, break_after=None):
        self.pieces = list(pieces)
        self.break_after = break_after
        self._payloads = {}

    def _head(self, model):
        start = _message(model, [])
        start["stop_reason"] = None
        return [
            _sse("message_start", {"type": "message_start", "message": start}),
            _sse("content_block_start", {"type": "content_block_start", "index": 0,
                                         "content_block": {"type": "text", "text": ""}}),
            _sse("ping", {"type": "ping"}),
        ]

    @staticmethod
    def _delta(piece):
        return _sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "text_delta", "text": piece}})

    @staticmethod
    def _tail():
        return [
            _sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
            _sse("message_delta", {"type": "message_delta",
                                   "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                   "usage": {"output_tokens": 1}}),
            _sse("message_stop", {"type": "message_stop"}),
        ]

    def payload(self, model):
        """The whole event stream as bytes (the form a complete reply is sent in)."""
        if model not in self._payloads:
            self._payloads[model] = b"".join(self._head(model) + [self._delta(p) for p in self.pieces]
                                             + self._tail())
        return self._payloads[model]

    async def respond(self, request, body):
        resp = web.StreamResponse(headers={"content-type": "text/event-stream",
                                           "cache-control": "no-cache"})
        await resp.prepare(request)
        model = body.get("model")
        if self.break_after is None:
            await resp.write(self.payload(model))
            await resp.write_eof()
            return resp
        sent = self._head(model) + [self._delta(p) for p in self.pieces[: self.break_after]]
        await resp.write(b"".join(sent))
        # Closing the socket without the final chunk leaves the body incomplete for the client.
        request.transport.close()
        return resp


class FakeMessagesAPI(ThreadedServer):
    thread_name = "fake-messages-api"

    def __init__(self):
        super().__init__()
        self.json_reply = Text("ok")
        self.stream_reply = Events(["o", "k"])

    def routes(self, app):
        app.router.add_post("/v1/messages", self._handle)

    # -- server side -----------------------------------------------------------------------------

    async def _handle(self, request):
        body = await self.record(request)
        spec = self.queued()
        if spec is None:
            streamed = isinstance(body, dict) and body.get("stream")
            spec = self.stream_reply if streamed else self.json_reply
        return await spec.respond(request, body if isinstance(body, dict) else {})
