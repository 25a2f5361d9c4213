"""The client foundation's coroutines under cancellation at every await point: each cancelled run
raises CancelledError (never swallowed into a result), and a run left alone finishes."""

import asyncio

import pytest

from doubles import Factory, Link, Model, recording
from kavren.models.base import ModelType
from stress import cancel_at_every_await

METRICS = {"connection_type": "wifi", "latency": 12.5, "packet_loss": 0.0, "bandwidth": 80.0, "timestamp": 1.0}


class SlowFactory(Factory):
    async def create_model(self, config):
        await asyncio.sleep(0)
        return await super().create_model(config)


class SlowLink(Link):
    async def measure_connection_metrics(self):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return await super().measure_connection_metrics()


class SlowModel(Model):
    async def shutdown(self):
        await asyncio.sleep(0)
        await super().shutdown()


@pytest.fixture
def client(fundor, monkeypatch):
    calls = []
    monkeypatch.setattr(fundor, "ConfigManager", recording(calls, "ConfigManager"))
    monkeypatch.setattr(fundor, "SessionManager", recording(calls, "SessionManager"))
    monkeypatch.setattr(fundor, "ModelFactory", SlowFactory)
    return fundor.KavrenFundor(config_path="config.yaml")


def assert_cancelled_then_finished(outcomes):
    assert len(outcomes) >= 2
    assert set(outcomes[:-1]) == {"cancelled"}
    assert outcomes[-1][0] == "finished"
    return outcomes[-1][1]


async def test_hook_model(client):
    assert assert_cancelled_then_finished(
        await cancel_at_every_await(lambda: client.hook_model(ModelType.OLLAMA, "llama2"))) is True
    assert "ollama:llama2" in client.models


async def test_get_connectivity_metrics(client):
    client.hook_agent(SlowLink(metrics=METRICS))
    await asyncio.sleep(0)
    assert assert_cancelled_then_finished(await cancel_at_every_await(client.get_connectivity_metrics)) is METRICS


async def test_shutdown(client):
    for name in ("a", "b"):
        model = SlowModel(ModelType.OLLAMA, name)
        client.models["ollama:" + name] = model
    assert assert_cancelled_then_finished(await cancel_at_every_await(client.shutdown)) is None
    assert client.models == {}
