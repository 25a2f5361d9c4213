"""A stand-in for OpenAI's chat completions API on 127.0.0.1.

It runs on its own thread (see fakes.threaded), so both the official `openai` SDK's
synchronous client and the asynchronous models can call it. `base_url` ends in "/v1", the form
OPENAI_BASE_URL takes.

Routes, answered the way the real API answers them: GET "/v1/models" and "/v1/models/{id}",
POST "/v1/chat/completions", plain or, with "stream": true, as server-sent events ending in
"data: [DONE]" (with a usage chunk when "stream_options" asks for one). The answer is `pieces`,
one per token, cut short by "max_tokens" / "max_completion_tokens". Every request must carry
"Authorization: Bearer <api_key>"; a wrong key gets the real 401 reply. A queued `reply(...)`
spec answers the next chat completion instead. Every request is recorded in `requests`.
"""

import itertools
import json
import time

from aiohttp import web

from fakes.threaded import RawStream, ThreadedServer

__all__ = ["FakeOpenAI", "Status", "RawStream", "API_KEY"]

API_KEY = "sk-test-3Fv8Qw2Rk7Ly-openai-secret"
MODELS = ("gpt-4", "gpt-4-turbo-preview", "gpt-3.5-turbo")

_ids = itertools.count(1)


def _error(status, message, error_type="invalid_request_error", param=None, code=None):
    payload = {"error": {"message": message, "type": error_type, "param": param, "code": code}}
    return web.json_response(payload, status=status)


def _masked(key):
    return key[:3] + "*" * 4 + key[-4:] if len(key) > 8 else "*" * len(key)


class Status:
    """An API error reply to the next chat completion."""

    def __init__(self, status, message="fake failure", error_type="server_error"):
        self.status = status
        self.message = message
        self.error_type = error_type

    async def respond(self, request, body):
        return _error(self.status, self.message, self.error_type)


class FakeOpenAI(ThreadedServer):
    thread_name = "fake-openai"

    def __init__(self, api_key=API_KEY, models=MODELS, pieces=("Hello", " from", " GPT")):
        super().__init__()
        self.api_key = api_key
        self.models = list(models)
        self.pieces = list(pieces)

    @property
    def url(self):
        return self.base_url + "/v1"

    def routes(self, app):
        app.router.add_get("/v1/models", self._list_models)
        app.router.add_get("/v1/models/{model}", self._get_model)
        app.router.add_post("/v1/chat/completions", self._chat)

    # -- server side -----------------------------------------------------------------------------

    def _refusal(self, request):
        """The 401 reply when the request does not carry the right key, else None."""
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not auth[7:]:
            return _error(401, "You didn't provide an API key. You need to provide your API key "
                          "in an Authorization header using Bearer auth.")
        if auth[7:] != self.api_key:
            return _error(401, "Incorrect API key provided: %s. You can find your API key at "
                          "https://platform.openai.com/account/api-keys." % _masked(auth[7:]),
                          code="invalid_api_key")
        return None

    @staticmethod
    def _model(model_id):
        return {"id": model_id, "object": "model", "created": 1686935002, "owned_by": "openai"}

    async def _list_models(self, request):
        await self.record(request)
        return self._refusal(request) or web.json_response(
            {"object": "list", "data": [self._model(m) for m in self.models]})

    async def _get_model(self, request):
        await self.record(request)
        refusal = self._refusal(request)
        if refusal is not None:
            return refusal
        model = request.match_info["model"]
        if model not in self.models:
            return _error(404, "The model '%s' does not exist" % model, param="model",
                          code="model_not_found")
        return web.json_response(self._model(model))

    async def _chat(self, request):
        body = await self.record(request)
        refusal = self._refusal(request)
        if refusal is not None:
            return refusal
        if not isinstance(body, dict):
            return _error(400, "We could not parse the JSON body of your request.")
        spec = self.queued()
        if spec is not None:
            return await spec.respond(request, body)
        for field in ("model", "messages"):
            if field not in body:
                return _error(400, "Missing required parameter: '%s'." % field, param=field,
                              code="missing_required_parameter")
        model = body["model"]
        if model not in self.models:
            return _error(404, "The model `%s` does not exist or you do not have access to it."
                          % model, code="model_not_found")
        limit = body.get("max_completion_tokens", body.get("max_tokens"))
        pieces = self.pieces if not isinstance(limit, int) else self.pieces[:limit]
        finish = "length" if len(pieces) < len(self.pieces) else "stop"
        prompt_tokens = sum(len(str(m.get("content", "")).split())
                            for m in body["messages"] if isinstance(m, dict))
        usage = {"prompt_tokens": prompt_tokens, "completion_tokens": len(pieces),
                 "total_tokens": prompt_tokens + len(pieces)}
        head = {"id": "chatcmpl-fake%d" % next(_ids), "created": int(time.time()),
                "model": model, "system_fingerprint": None}
        if not body.get("stream"):
            message = {"role": "assistant", "content": "".join(pieces), "refusal": None}
            return web.json_response(dict(head, object="chat.completion", choices=[
                {"index": 0, "message": message, "logprobs": None, "finish_reason": finish}],
                usage=usage))
        reply = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                            "Cache-Control": "no-cache"})
        await reply.prepare(request)

        async def send(choices, **extra):
            chunk = dict(head, object="chat.completion.chunk", choices=choices, **extra)
            await reply.write(b"data: " + json.dumps(chunk).encode("utf-8") + b"\n\n")

        def choice(delta, reason=None):
            return [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": reason}]

        with_usage = bool((body.get("stream_options") or {}).get("include_usage"))
        extra = {"usage": None} if with_usage else {}
        await send(choice({"role": "assistant", "content": "", "refusal": None}), **extra)
        for piece in pieces:
            await send(choice({"content": piece}), **extra)
        await send(choice({}, finish), **extra)
        if with_usage:
            await send([], usage=usage)
        await reply.write(b"data: [DONE]\n\n")
        await reply.write_eof()
        return reply
