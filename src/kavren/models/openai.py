"""A model of OpenAI's chat completions API: "/v1/chat/completions", plain or streamed as
server-sent events.

The base URL is read the way OpenAI's own SDK reads it: OPENAI_BASE_URL, which includes the
"/v1" part, else the public API.
"""

import json
import os

from kavren.models._http import HTTPModel, count
from kavren.models.base import ModelType

__all__ = ["OpenAIModel", "DEFAULT_BASE_URL", "BASE_URL_ENV"]

DEFAULT_BASE_URL = "https://api.openai.com/v1"
BASE_URL_ENV = "OPENAI_BASE_URL"

_LOCAL = ("stream", "request_id")


class OpenAIModel(HTTPModel):
    """One OpenAI chat model. `initialize` asks the API for the model, which checks the key
    and the name without generating anything."""

    provider = "OpenAI"

    def __init__(self, model_name, api_key, base_url=None):
        if not isinstance(api_key, str) or not api_key:
            raise TypeError("api_key must be a non-empty text")
        base_url = base_url or os.environ.get(BASE_URL_ENV) or DEFAULT_BASE_URL
        super().__init__(ModelType.OPENAI, model_name, base_url,
                         headers={"Authorization": "Bearer " + api_key}, secret=api_key)

    async def _probe(self):
        await self._get_json("/models/" + self.model_name)
        return True

    def _payload(self, prompt, parameters, stream):
        payload = {"model": self.model_name,
                   "messages": [{"role": "user", "content": prompt}]}
        for key, value in parameters.items():
            if key not in _LOCAL:
                payload[key] = value
        if stream:
            payload["stream"] = True
        return payload

    generate_path = "/chat/completions"

    def _read_reply(self, reply):
        text = _message_text(reply)
        if text is None:
            raise self._failure("Invalid response format from OpenAI")
        usage = reply.get("usage")
        return text, count(usage, "prompt_tokens"), count(usage, "completion_tokens")

    async def _stream(self, payload):
        self._require_ready()
        data = []
        async for line in self._post_lines(self.generate_path, payload):
            if line.startswith("data:"):
                value = line[5:]
                data.append(value[1:] if value.startswith(" ") else value)
                continue
            if line or not data:
                continue  # comments, other fields, or a blank line between events
            event, data = "\n".join(data), []
            if event == "[DONE]":
                return
            text = self._event_text(event)
            if text:
                yield text
        if data and "\n".join(data) != "[DONE]":
            text = self._event_text("\n".join(data))
            if text:
                yield text

    def _event_text(self, event):
        try:
            chunk = json.loads(event)
        except ValueError:
            raise self._failure("Invalid streamed event from OpenAI: %r" % event[:200])
        if not isinstance(chunk, dict):
            raise self._failure("Invalid streamed event from OpenAI: %r" % event[:200])
        if chunk.get("error"):
            error = chunk["error"]
            message = error.get("message") if isinstance(error, dict) else error
            raise self._failure("OpenAI reported an error: %s" % message)
        choices = chunk.get("choices") or []
        if not choices or not isinstance(choices[0], dict):
            return None
        delta = choices[0].get("delta") or {}
        return delta.get("content") if isinstance(delta, dict) else None


def _message_text(reply):
    try:
        text = reply["choices"][0]["message"]["content"]
    except (KeyError, IndexError, TypeError):
        return None
    # A reply that only calls tools has no text content.
    return "" if text is None else text if isinstance(text, str) else None

