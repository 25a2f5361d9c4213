"""An aiohttp server on 127.0.0.1 that runs on its own thread and event loop.

A fake that a synchronous client calls (Anthropic's SDK inside the Claude adapter, OpenAI's
synchronous client) cannot run on the caller's loop: that loop is blocked for the whole call,
so the server could never answer. Subclasses add their routes in `routes(app)`.

Every request is recorded (`record`), and replies queued with `reply(...)` answer the next
requests that a subclass takes from the queue, in order.
"""

import asyncio
import json
import socket
import threading
from collections import deque

from aiohttp import web

__all__ = ["ThreadedServer", "Recorded", "RawStream", "pointed_at"]


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body


class RawStream:
    """An event stream whose body is exactly `text`, well-formed or not."""

    def __init__(self, text):
        self.text = text

    async def respond(self, request, body):
        resp = web.StreamResponse(headers={"content-type": "text/event-stream"})
        await resp.prepare(request)
        await resp.write(self.text.encode("utf-8"))
        await resp.write_eof()
        return resp


class ThreadedServer:
    thread_name = "fake-server"

    def __init__(self):
        self.requests = []
        self._replies = deque()
        self._loop = None
        self._runner = None
        self._thread = None
        self.base_url = None

    def routes(self, app):
        raise NotImplementedError

    # -- control from the test thread ---------------------------------------------------------

    def reply(self, *specs):
        self._replies.extend(specs)

    def reset(self):
        self._replies.clear()
        del self.requests[:]

    @property
    def bodies(self):
        return [r.body for r in self.requests if r.body is not None]

    # -- server side -----------------------------------------------------------------------------

    async def record(self, request):
        """Record the request and return its body, parsed as JSON with its key order kept (the
        raw bytes when it is not JSON, None when it is empty)."""
        raw = await request.read()
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            body = raw
        headers = {k.lower(): v for k, v in request.headers.items()}
        self.requests.append(Recorded(request.method, request.path, headers, body))
        return body

    def queued(self):
        """The next queued reply, or None."""
        return self._replies.popleft() if self._replies else None

    def start(self):
        ready = threading.Event()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            app = web.Application()
            self.routes(app)
            self._runner = web.AppRunner(app, access_log=None)
            self._loop.run_until_complete(self._runner.setup())
            self._loop.run_until_complete(web.SockSite(self._runner, sock).start())
            ready.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._runner.cleanup())
            self._loop.close()

        self._thread = threading.Thread(target=run, name=self.thread_name, daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("%s did not start" % self.thread_name)
        self.base_url = "http://127.0.0.1:%d" % port
        return self.base_url

    def stop(self):
        if self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._thread = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def pointed_at(server, monkeypatch, **environment):
    """Fixture body: `server` emptied, with the given environment variables set, for one test."""
    server.reset()
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    yield server
    server.reset()
