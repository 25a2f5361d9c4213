"""The whole road with the real public client: uvicorn on 127.0.0.1 serving kavren's application,
driven by httpx, with a loopback Ollama server behind the hooked model."""

import asyncio
import threading

import httpx
import pytest
import uvicorn

from api_support import free_port
from kavren import server
from kavren.api import routes
from kavren.client import KavrenClient


@pytest.fixture
async def road(monkeypatch):
    """The application served by uvicorn on a thread of this process (so the test reaches the
    shared client too), with no shared client yet; an httpx client for it. The server's
    shutdown shuts the shared client down."""
    monkeypatch.setattr(routes.KavrenAPIManager, "_instance", None)
    port = free_port()
    uvicorn_server = uvicorn.Server(uvicorn.Config(server.app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=uvicorn_server.run, daemon=True)
    thread.start()
    while not uvicorn_server.started:
        assert thread.is_alive(), "uvicorn stopped before it started"
        await asyncio.sleep(0.01)
    async with httpx.AsyncClient(base_url="http://127.0.0.1:%d" % port, timeout=30) as http:
        yield http
    uvicorn_server.should_exit = True
    await asyncio.get_running_loop().run_in_executor(None, thread.join, 30)
    assert not thread.is_alive()


async def test_hook_attach_execute_sessions_and_metrics(road, ollama_api):
    http = road
    hooked = await http.post("/models/hook", json={"type": "ollama", "name": "llama2", "endpoint": ollama_api.url})
    assert hooked.json() == {"status": "success", "message": "Model llama2 hooked successfully"}
    client = routes.KavrenAPIManager._instance
    assert type(client) is KavrenClient and "ollama:llama2" in client.models

    assert (await http.post("/agents/resource-monitor", json={"cpu_threshold": 99.0})).status_code == 200
    link = {"endpoints": ["127.0.0.1:%d" % ollama_api.port], "check_interval": 0}
    assert (await http.post("/agents/connectivity-monitor", json=link)).status_code == 200
    assert set(client.agents) == {"api_resource_monitor", "api_connectivity_monitor"}

    started = (await http.post("/sessions/start", json={"title": "Road trip"})).json()
    assert started["status"] == "active"
    session_id = started["session_id"]

    reply = await http.post("/execute", json={"prompt": "Say hello", "model_type": "ollama"})
    assert reply.status_code == 200, reply.text
    answer = reply.json()
    assert list(answer) == ["request_id", "model_id", "response", "agents_check"]
    assert answer["model_id"] == "ollama:llama2" and answer["response"] == "Hello, world!"
    assert len(answer["request_id"]) == 36
    assert set(answer["agents_check"]) == {"resource_monitor", "connectivity_monitor"}
    assert ollama_api.api.requests[-1]["prompt"] == "Say hello"

    listed = (await http.get("/sessions", params={"limit": 5})).json()["sessions"]
    assert [s["id"] for s in listed] == [session_id] and listed[0]["title"] == "Road trip"
    record = await client.load_session(session_id)
    assert [(m["role"], m["content"]) for m in record["messages"]] == [
        ("user", "Say hello"), ("assistant", "Hello, world!")]

    metrics = await http.get("/connectivity/metrics")
    assert metrics.status_code == 200
    values = metrics.json()
    assert list(values) == ["connection_type", "latency", "packet_loss", "bandwidth", "timestamp"]
    assert values["packet_loss"] == 0.0 and values["latency"] >= 0 and values["timestamp"] > 0

    assert await client.delete_session(session_id) is True
    assert (await http.get("/sessions")).json() == {"sessions": []}
    assert (await http.get("/health")).json() == {"status": "healthy", "version": "0.1.0"}


async def test_the_real_client_refusals_reach_the_caller_as_400_and_500(road, ollama_api):
    http = road
    refused = await http.post("/models/hook", json={"type": "ollama", "name": "not-pulled", "endpoint": ollama_api.url})
    assert (refused.status_code, refused.json()) == (400, {"detail": "Failed to hook model"})
    # No model is hooked, so the execution core finds none and the client raises its error.
    failed = await http.post("/execute", json={"prompt": "anyone?", "model_type": "claude"})
    assert (failed.status_code, failed.json()) == (500, {"detail": "No suitable model found"})
    assert (await http.get("/connectivity/metrics")).status_code == 404
    assert (await http.get("/health")).status_code == 200
