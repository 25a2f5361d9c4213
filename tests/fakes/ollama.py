"""A stand-in for an Ollama server on 127.0.0.1.

The server runs on the test's own event loop (the validator's and the models' HTTP clients are
asynchronous, so nothing blocks it; use the `ollama` package's AsyncClient against it). Every
request is answered by the current reply, which a test sets with `reply(...)`; by default that
is status 200 with {"models": []}. `OllamaAPI` is the reply that speaks Ollama's own API: the
model list "/api/tags" and generation "/api/generate", plain or streamed. The raw request target
(path and query exactly as sent) of every request is recorded in `paths`.

`LoopbackResolver` is an aiohttp resolver that sends every host name to the fake server, so a
check of a named host such as the default "http://localhost:11434" reaches the fake and never
leaves 127.0.0.1.
"""

import asyncio
import json
import socket
from datetime import datetime, timezone

from aiohttp import abc, web

__all__ = ["FakeOllama", "OllamaAPI", "Json", "Raw", "StalledBody", "NoReply", "LoopbackResolver",
           "closed_port"]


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


def _now():
    return datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")


def _tagged(name):
    """Ollama reads a model name without a tag as its ":latest" tag."""
    return name if ":" in name else name + ":latest"


class OllamaAPI:
    """Answers as an Ollama server does, for the models named in `models`.

    GET "/api/tags" lists them; POST "/api/generate" answers with `pieces` (one piece per
    generated token, so "num_predict" in the options cuts the answer short), as one JSON object
    or, unless the body says "stream": false (streaming is Ollama's default), as one JSON
    object per line ending with a "done" line that carries the counts. An unknown model gets
    Ollama's 404 reply, a request without a model its 400 reply. Generation bodies are kept in
    `requests`.
    """

    def __init__(self, models=("llama2:latest",), pieces=("Hello", ",", " world", "!")):
        self.models = [_tagged(name) for name in models]
        self.pieces = list(pieces)
        self.requests = []

    async def respond(self, server, request):
        if request.path == "/api/tags" and request.method == "GET":
            return web.json_response({"models": [self._listing(name) for name in self.models]})
        if request.path == "/api/generate" and request.method == "POST":
            return await self._generate(request)
        if request.path == "/" and request.method in ("GET", "HEAD"):
            return web.Response(text="Ollama is running")
        return web.Response(status=404, text="404 page not found")

    @staticmethod
    def _listing(name):
        return {
            "name": name,
            "model": name,
            "modified_at": "2024-05-01T09:30:15.123456789Z",
            "size": 3825819519,
            "digest": "fe938a131f40e6f6d40083c9f0f430a515233eb2edaa6d72eb85c50d64f2300e",
            "details": {"parent_model": "", "format": "gguf", "family": "llama",
                        "families": ["llama"], "parameter_size": "7B",
                        "quantization_level": "Q4_0"},
        }

    async def _generate(self, request):
        try:
            body = json.loads(await request.read())
        except ValueError as error:
            return web.json_response({"error": "invalid character: %s" % error}, status=400)
        if not isinstance(body, dict):
            return web.json_response({"error": "invalid request body"}, status=400)
        self.requests.append(body)
        model = body.get("model")
        if not model:
            return web.json_response({"error": "model is required"}, status=400)
        if _tagged(model) not in self.models:
            return web.json_response(
                {"error": 'model "%s" not found, try pulling it first' % model}, status=404)
        limit = (body.get("options") or {}).get("num_predict")
        pieces = self.pieces if not isinstance(limit, int) or limit < 0 else self.pieces[:limit]
        if not body.get("prompt"):
            pieces = []  # an empty prompt only loads the model
        reason = "load" if not body.get("prompt") else (
            "length" if len(pieces) < len(self.pieces) else "stop")
        final = {"model": model, "created_at": _now(), "response": "", "done": True,
                 "done_reason": reason, "context": [1, 2, 3], "total_duration": 5043500667,
                 "load_duration": 5025959, "prompt_eval_count": len(body["prompt"].split())
                 if isinstance(body.get("prompt"), str) else 0,
                 "prompt_eval_duration": 325953000, "eval_count": len(pieces),
                 "eval_duration": 4709213000}
        if body.get("stream", True) is False:
            final["response"] = "".join(pieces)
            return web.json_response(final)
        reply = web.StreamResponse(headers={"Content-Type": "application/x-ndjson"})
        await reply.prepare(request)
        for piece in pieces:
            line = {"model": model, "created_at": _now(), "response": piece, "done": False}
            await reply.write(json.dumps(line).encode("utf-8") + b"\n")
        await reply.write(json.dumps(final).encode("utf-8") + b"\n")
        await reply.write_eof()
        return reply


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

