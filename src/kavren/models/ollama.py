"""A model served by an Ollama server: "/api/generate", plain or streamed as one JSON object
per line."""

import json

from kavren.models._http import HTTPModel, count
from kavren.models.base import ModelType

__all__ = ["OllamaModel", "DEFAULT_ENDPOINT"]

DEFAULT_ENDPOINT = "http://localhost:11434"

# Request fields of "/api/generate" itself; every other parameter is a model option.
_REQUEST_FIELDS = ("system", "template", "format", "context", "raw", "keep_alive", "images",
                   "suffix")
# Parameters that belong to the caller, not to the request.
_LOCAL = ("stream", "request_id")


class OllamaModel(HTTPModel):
    """One model of one Ollama server. `initialize` succeeds when the server lists the model
    (a name without a tag stands for its ":latest" tag, as Ollama itself reads it)."""

    provider = "Ollama"

    def __init__(self, model_name, endpoint=None):
        super().__init__(ModelType.OLLAMA, model_name, endpoint or DEFAULT_ENDPOINT)

    async def _probe(self):
        listing = await self._get_json("/api/tags")
        models = listing.get("models") if isinstance(listing, dict) else None
        if not isinstance(models, list):
            raise self._failure("Invalid response format from Ollama server")
        wanted = {self.model_name}
        if ":" not in self.model_name:
            wanted.add(self.model_name + ":latest")
        names = {entry.get("name") for entry in models if isinstance(entry, dict)}
        names |= {entry.get("model") for entry in models if isinstance(entry, dict)}
        if wanted.isdisjoint(names):
            self._logger.error("Ollama model %s is not available on %s", self.model_name,
                               self.base_url)
            return False
        return True

    def _payload(self, prompt, parameters, stream):
        payload = {"model": self.model_name, "prompt": prompt, "stream": stream}
        options = dict(parameters.get("options") or {})
        for key, value in parameters.items():
            if key in _LOCAL or key == "options":
                continue
            if key in _REQUEST_FIELDS:
                payload[key] = value
            elif key == "max_tokens":
                options["num_predict"] = value
            else:
                options[key] = value
        if options:
            payload["options"] = options
        return payload

    generate_path = "/api/generate"

    def _read_reply(self, reply):
        if not isinstance(reply, dict) or not isinstance(reply.get("response"), str):
            raise self._failure("Invalid response format from Ollama server")
        return reply["response"], count(reply, "prompt_eval_count"), count(reply, "eval_count")

    async def _stream(self, payload):
        self._require_ready()
        async for line in self._post_lines(self.generate_path, payload):
            if not line.strip():
                continue
            try:
                piece = json.loads(line)
            except ValueError:
                raise self._failure("Invalid streamed line from Ollama server: %r" % line[:200])
            if not isinstance(piece, dict):
                raise self._failure("Invalid streamed line from Ollama server: %r" % line[:200])
            if "error" in piece:
                raise self._failure("Ollama server reported an error: %s" % piece["error"])
            text = piece.get("response")
            if text:
                yield text
            if piece.get("done"):
                return

