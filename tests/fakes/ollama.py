"""A stand-in for an Ollama server's model list on 127.0.0.1.

The server runs on the test's own event loop (the validator's HTTP client is asynchronous, so
nothing blocks it). Every request is answered by the current reply, which a test sets with
`reply(...)`; by default that is status 200 with {"models": []}. The raw request target (path
and query exactly as sent) of every request is recorded in `paths`.

`LoopbackResolver` is an aiohttp resolver that sends every host name to the fake server, so a
check of a named host such as the default "http://localhost:11434" reaches the fake and never
leaves 127.0.0.1.
"""

import asyncio
import socket

from aiohttp import abc, web

__all__ = ["FakeOllama", "Json", "Raw", "StalledBody", "NoReply", "LoopbackResolver", "closed_port"]


class Json:
    """A reply whose body is `value` as JSON, with the JSON content type."""

    def __init__(self, value, status=200):
        self.value = value
        self.status = status

    async def respond(self, server, request):
        return web.json_response(self.value, status=self.status)


class Raw:
    """A reply whose body is exactly `body` (bytes), sent with the given content type."""

    def __init__(self, body, content_type="application/json", status=200):
        self.body = body
        self.content_type = content_type
        self.status = status

    async def respond(self, server, request):
        return web.Response(body=self.body, status=self.status,
                            headers={"Content-Type": self.content_type})


class StalledBody:
    """Status line, headers and the start of a chunked body, then nothing until the server stops.

    A client that tries to read this body waits for ever, so a check that must not read it
    finishes only if it really leaves the body alone.
    """

    def __init__(self, status, content_type="application/json"):
        self.status = status
        self.content_type = content_type

    async def respond(self, server, request):
        resp = web.StreamResponse(status=self.status, headers={"Content-Type": self.content_type})
        await resp.prepare(request)
        await resp.write(b'{"models": [')
        await server.stopping.wait()
        return resp


class NoReply:
    """Accepts the request and never answers it (the server is stuck)."""

    async def respond(self, server, request):
        await server.stopping.wait()
        return web.Response(status=503)


class FakeOllama:
    def __init__(self):
        self.paths = []
        self.methods = []
        self.current = Json({"models": []})
        self.stopping = asyncio.Event()
        self._runner = None
        self.port = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def reply(self, spec):
        self.current = spec

    async def start(self):
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self

    async def stop(self):
        self.stopping.set()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    async def _handle(self, request):
        self.paths.append(request.raw_path)
        self.methods.append(request.method)
        return await self.current.respond(self, request)


class LoopbackResolver(abc.AbstractResolver):
    """Resolves every host name, on any port, to the fake server's address and port."""

    def __init__(self, server):
        self.server = server
        self.asked = []

    async def resolve(self, host, port=0, family=socket.AF_INET):
        self.asked.append((host, port))
        return [{"hostname": host, "host": "127.0.0.1", "port": self.server.port,
                 "family": socket.AF_INET, "proto": 0, "flags": socket.AI_NUMERICHOST}]

    async def close(self):
        pass


def closed_port():
    """A loopback port with nothing listening on it (bound once, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]

