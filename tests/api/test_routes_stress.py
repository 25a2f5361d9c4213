"""The route handlers under cancellation at every await point: a cancelled request raises
CancelledError (never an HTTP error made of it), and a request left alone answers."""

import asyncio

import pytest

from fake_client import FakeClient
from kavren.api import routes
from kavren.api.schemas import ExecuteRequest, ModelHookRequest
from kavren.models.base import ModelType
from stress import cancel_at_every_await


class SlowClient(FakeClient):
    """Every awaited operation of the client suspends twice before it answers."""

    async def _pause(self):
        await asyncio.sleep(0)
        await asyncio.sleep(0)

    async def hook_model(self, *args, **kwargs):
        await self._pause()
        return await super().hook_model(*args, **kwargs)

    async def get_connectivity_metrics(self, *args, **kwargs):
        await self._pause()
        return await super().get_connectivity_metrics(*args, **kwargs)

    async def start_chat(self, *args, **kwargs):
        await self._pause()
        return await super().start_chat(*args, **kwargs)

    async def execute(self, *args, **kwargs):
        await self._pause()
        return await super().execute(*args, **kwargs)


CALLS = {
    "hook_model": lambda c: routes.hook_model(ModelHookRequest(type=ModelType.OLLAMA, name="llama3"), c),
    "get_connectivity_metrics": lambda c: routes.get_connectivity_metrics(c),
    "start_chat_session": lambda c: routes.start_chat_session(None, c),
    "execute_prompt": lambda c: routes.execute_prompt(ExecuteRequest(prompt="hi"), c),
}


@pytest.mark.parametrize("name", sorted(CALLS))
async def test_a_cancelled_request_stays_cancelled(name):
    client = SlowClient()
    outcomes = await cancel_at_every_await(lambda: CALLS[name](client))
    assert len(outcomes) >= 3
    assert set(outcomes[:-1]) == {"cancelled"}
    assert outcomes[-1][0] == "finished"
