"""What the models that talk to their provider over plain HTTP (Ollama, OpenAI) share.

Importing this module imports aiohttp, so only the provider modules import it, and the model
factory imports those only when it creates a model of their type.
"""

import json
import logging

import aiohttp

from kavren.models._redact import redact
from kavren.models.base import BaseModel
from kavren.monitoring.metrics import ModelMetricsCollector, PerformanceMonitor

__all__ = ["HTTPModel", "ModelRequestError", "count", "MAX_LINE"]

# A streamed line longer than this is no answer but a broken or hostile server.
MAX_LINE = 64 * 1024 * 1024


def count(mapping, key):
    """A token count from a provider's reply; 0 when it is missing or not a count."""
    value = mapping.get(key) if isinstance(mapping, dict) else None
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else 0


class ModelRequestError(RuntimeError):
    """A provider answered a request with an error (or with something that is no answer)."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


def _error_message(body):
    """The provider's own error message from an error body, else the body itself."""
    try:
        value = json.loads(body)
    except ValueError:
        return body.strip()
    error = value.get("error") if isinstance(value, dict) else None
    if isinstance(error, dict):
        error = error.get("message")
    return str(error) if error else body.strip()


def _text(line):
    return bytes(line).rstrip(b"\r").decode("utf-8")


class HTTPModel(BaseModel):
    """A model that answers through one aiohttp session, opened by `initialize` and closed by
    `shutdown`. Subclasses say how a prompt becomes a request and a reply becomes text."""

    provider = "HTTP"

    def __init__(self, model_type, model_name, base_url, headers=None, secret=None):
        if not isinstance(model_name, str):
            raise TypeError("model_name must be text, not %s" % type(model_name).__name__)
        if not isinstance(base_url, str):
            raise TypeError("base_url must be text, not %s" % type(base_url).__name__)
        super().__init__(model_type, model_name)
        self.base_url = base_url.rstrip("/")
        self.metrics_collector = ModelMetricsCollector()
        self._headers = dict(headers or {})
        self._secret = secret
        self._session = None
        self._logger = logging.getLogger(type(self).__module__)

    def __repr__(self):
        return "%s(%r, base_url=%r)" % (type(self).__name__, self.model_name, self.base_url)

    def _http(self):
        if self._session is None or self._session.closed:
            self._session = aiohttp.ClientSession(headers=self._headers)
        return self._session

    def _failure(self, message, status=None):
        return ModelRequestError(redact(message, self._secret), status)

    async def _check(self, reply):
        """Raise ModelRequestError for a reply whose status is not 200, with the provider's
        own error message."""
        if reply.status != 200:
            body = await reply.text(errors="replace")
            raise self._failure("%s returned status %d: %s"
                                % (self.provider, reply.status, _error_message(body)),
                                reply.status)

    async def _get_json(self, path):
        async with self._http().get(self.base_url + path) as reply:
            return await self._json(reply)

    async def _post_json(self, path, payload):
        async with self._http().post(self.base_url + path, json=payload) as reply:
            return await self._json(reply)

    async def _json(self, reply):
        await self._check(reply)
        try:
            return await reply.json(content_type=None)
        except ValueError as error:
            raise self._failure("%s sent a reply that is not JSON (%s)" % (self.provider, error))

    async def _post_lines(self, path, payload):
        """The reply body's lines as texts (line ends removed), read as they arrive.

        The lines are split here rather than by aiohttp's line reader, which refuses lines over
        128 KiB: Ollama's last line carries the whole token context, which a long conversation
        takes past that.
        """
        async with self._http().post(self.base_url + path, json=payload) as reply:
            await self._check(reply)
            line = bytearray()
            async for data in reply.content.iter_any():
                start = 0
                end = data.find(b"\n")
                while end >= 0:
                    line += data[start:end]
                    yield _text(line)
                    line.clear()
                    start, end = end + 1, data.find(b"\n", end + 1)
                line += data[start:]
                if len(line) > MAX_LINE:
                    raise self._failure("%s sent a line longer than %d bytes"
                                        % (self.provider, MAX_LINE))
            if line:
                yield _text(line)

    def _require_ready(self):
        if not self.is_ready:
            raise RuntimeError("%s model %s is not initialized" % (self.provider, self.model_name))

    @staticmethod
    def _check_prompt(prompt):
        if not isinstance(prompt, str):
            raise TypeError("prompt must be text, not %s" % type(prompt).__name__)

    async def generate(self, prompt, **parameters):
        """The generation result {"response": text, "metrics": {...}} of one prompt."""
        self._check_prompt(prompt)
        self._require_ready()
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        reply = await self._post_json(self.generate_path, self._payload(prompt, parameters, False))
        text, input_tokens, output_tokens = self._read_reply(reply)
        monitor.stop_monitoring()
        metrics = monitor.calculate_metrics(model_name=self.model_name,
                                            model_type=self.model_type.value,
                                            input_tokens=input_tokens,
                                            output_tokens=output_tokens)
        if parameters.get("request_id") is not None:
            self.metrics_collector.add_metrics(parameters["request_id"], metrics)
        return {"response": text, "metrics": metrics.to_dict()}

    def generate_streaming(self, prompt, **parameters):
        """An asynchronous iterator of the reply's text pieces, in order."""
        self._check_prompt(prompt)
        return self._stream(self._payload(prompt, parameters, True))

    # What each provider defines: the request path and body, and how its replies read.
    generate_path = None

    def _payload(self, prompt, parameters, stream):
        raise NotImplementedError

    def _read_reply(self, reply):
        """(text, input tokens, output tokens) of a plain reply; ModelRequestError if it is
        not one."""
        raise NotImplementedError

    async def _stream(self, payload):
        raise NotImplementedError
        yield

    async def initialize(self):
        """Ask the provider whether the model can be used; True when it can. A failure is
        logged and answered with False."""
        try:
            ready = await self._probe()
        except Exception as error:
            self._logger.error("Error initializing %s model %s: %s", self.provider,
                               self.model_name, redact(str(error), self._secret))
            return False
        if ready:
            self.is_ready = True
            self._logger.info("Successfully initialized %s model: %s", self.provider,
                              self.model_name)
        return ready

    async def _probe(self):
        raise NotImplementedError

    async def shutdown(self):
        """Close the HTTP session; `initialize` opens a new one."""
        self.is_ready = False
        session, self._session = self._session, None
        if session is not None:
            await session.close()
        self._logger.info("Shut down %s model: %s", self.provider, self.model_name)
