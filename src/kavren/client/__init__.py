"""The public kavren client: the client foundation plus prompts, chat sessions and the stored
model configurations, as the HTTP API and the command line use them."""

import asyncio
import logging

from kavren.client.fundor import KavrenFundor

__all__ = ["KavrenClient", "ExecutionError"]

logger = logging.getLogger(__name__)


class ExecutionError(RuntimeError):
    """A prompt that the execution core could not answer; the text is the core's own."""


class KavrenClient(KavrenFundor):
    """Runs prompts through the execution core and manages chat sessions and stored models.

    `execute` gives a plain answer: the model's text (a stream is read to its end), the agents'
    findings by agent name, the routing decision and the metrics. A failed execution raises
    `ExecutionError` instead of coming back as a result. The session operations run their
    SQLite work on a worker thread, so the event loop never waits on the disk.
    """

    async def execute(self, prompt, model_type=None, model_name=None, parameters=None):
        """Answer one prompt; `model_type` None lets the routing choose.

        The result is the execution core's, with the answer as text: "request_id",
        "agent_checks", "routing_decision", "selected_model", "model_id", "response" (the
        model's text; a stream read to its end) and "connectivity_metrics", then
        "agents_check" (agent name to its check result) and "metrics" (the generation's own
        metrics, or None when the model reports none).
        """
        result = await self.execution_manager.execute(prompt, model_type, model_name, parameters)
        # Written out for the common answer, a generation result: this runs for every prompt.
        try:
            generated = result["response"]
        except KeyError:
            if "error" in result:
                raise ExecutionError(result["error"]) from None
            response = await _read_stream(result.pop("stream"))
            metrics = getattr(self.models.get(result["model_id"]), "last_metrics", None) or None
        else:
            if type(generated) is dict and "response" in generated:
                response = generated["response"]
                if type(response) is not str:
                    response = str(response)
                metrics = generated.get("metrics")
            else:
                response, metrics = _answer(generated)
        if self.current_session_id is not None:
            await self._record_exchange(prompt, response)
        agents_check = {}
        for check in result["agent_checks"]:
            agents_check[check["agent"]] = check["result"]
        result["response"] = response
        result["agents_check"] = agents_check
        result["metrics"] = metrics
        return result

    async def _record_exchange(self, prompt, response):
        # The answer is the caller's either way: a chat that can no longer be written to (it
        # was deleted meanwhile, say) costs its transcript, not the reply.
        session_id = self.current_session_id
        try:
            await _off_loop(self.session_manager.add_message, session_id, "user", prompt)
            await _off_loop(self.session_manager.add_message, session_id, "assistant", response)
        except Exception as error:
            logger.warning("Could not record the exchange in session %s: %s", session_id, error)

    # Chat sessions

    async def start_chat(self, session_id=None, initial_context=None):
        """Make a session the active chat and return its identifier.

        With no `session_id` a new session is created, holding `initial_context` (a dictionary;
        its "title", when text, names the session). A given identifier must name a stored
        session; otherwise ValueError.
        """
        if session_id is None:
            title = None
            if isinstance(initial_context, dict) and isinstance(initial_context.get("title"), str):
                title = initial_context["title"]
            session_id = await _off_loop(
                self.session_manager.create_session, title=title, context=initial_context
            )
        elif await _off_loop(self.session_manager.load_session, session_id) is None:
            raise ValueError("No session found with ID: %s" % session_id)
        self.current_session_id = session_id
        return session_id

    async def create_session(self, title=None):
        """Create a session (without making it the active chat) and return its identifier."""
        return await _off_loop(self.session_manager.create_session, title=title)

    async def list_sessions(self, limit=50):
        """Up to `limit` session records, newest first; none for a limit of 0 or below."""
        if isinstance(limit, int) and not isinstance(limit, bool) and limit <= 0:
            return []
        return await _off_loop(self.session_manager.list_sessions, limit)

    async def load_session(self, session_id):
        """The session record with its messages, or None when there is no such session."""
        return await _off_loop(self.session_manager.load_session, session_id)

    async def delete_session(self, session_id):
        """Delete a session; True when it existed. Deleting the active chat ends it."""
        deleted = await _off_loop(self.session_manager.delete_session, session_id)
        if deleted and session_id == self.current_session_id:
            self.current_session_id = None
        return deleted

    # Stored model configurations (plain calls: a small YAML file is read)

    def list_models(self):
        """{model type text: [model names]} of the models stored in config.yaml."""
        return self.config_manager.list_models()

    def get_model(self, model_type, model_name):
        """The stored configuration of one model ("api_key" only says whether a key is set),
        or None."""
        return self.config_manager.get_model(model_type, model_name)


async def _off_loop(function, *args, **kwargs):
    # Each session operation opens and closes its own SQLite connection, so any worker thread
    # may run it.
    return await asyncio.get_running_loop().run_in_executor(
        None, lambda: function(*args, **kwargs)
    )


async def _read_stream(stream):
    pieces = []
    async for piece in stream:
        pieces.append(piece)
    return "".join(pieces)


def _answer(generated):
    """(text, metrics) of what a model's `generate` returned: a text, or a dictionary holding
    "response" and perhaps "metrics"."""
    if isinstance(generated, str):
        return generated, None
    if isinstance(generated, dict) and "response" in generated:
        text = generated["response"]
        return text if isinstance(text, str) else str(text), generated.get("metrics")
    return str(generated), None
