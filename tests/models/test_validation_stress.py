"""The validator under cancellation at every await point: of a live Ollama check (the request,
the reply's body read and its release) and of cleanup(). Each cancelled run raises
CancelledError and leaves no reply held and no session open."""

import asyncio

from fakes.ollama import Json
from kavren.models.validation import ModelValidator
from stress import cancel_at_every_await


async def test_a_live_check_cancelled_anywhere_releases_its_reply(ollama_server, loopback_sessions,
                                                                  no_leaked_sessions):
    loopback_sessions.limit = 1  # a reply left held would keep the only connection
    ollama_server.reply(Json({"models": [{"name": "llama3:latest"}]}))
    validator = ModelValidator()
    config = {"type": "ollama", "name": "llama3", "endpoint": ollama_server.url}
    try:
        outcomes = await cancel_at_every_await(lambda: validator.validate_model_config(config))
        assert len(outcomes) > 2
        assert set(outcomes[:-1]) == {"cancelled"}
        assert outcomes[-1][0] == "finished" and outcomes[-1][1].is_valid
        again = await asyncio.wait_for(validator.validate_model_config(config), 5)
        assert again.is_valid
    finally:
        await validator.cleanup()


async def test_cleanup_cancelled_anywhere_still_ends_with_the_session_closed(ollama_server, loopback_sessions,
                                                                             no_leaked_sessions):
    ollama_server.reply(Json({"models": []}))
    validator = ModelValidator()
    await validator.validate_model_config({"type": "ollama", "name": "m", "endpoint": ollama_server.url})
    session = loopback_sessions.created[0]
    outcomes = await cancel_at_every_await(validator.cleanup)
    assert set(outcomes[:-1]) <= {"cancelled"}
    assert outcomes[-1] == ("finished", None)
    assert session.closed
