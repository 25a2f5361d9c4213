"""Leak and soak checks over the operations a long-running process calls again and again.

Each check runs 100,000 calls (fewer for a streamed Claude reply, which crosses the loopback
network) through the success path and an error path together, and holds resident memory and the
count of live objects to the bounds in conftest.py. Marked slow: CI runs them once, on the plain
build (a sanitizer's own bookkeeping would swamp the figures).
"""

import importlib.util
import io
import sys
from pathlib import Path

import pytest

from kavren.models.base import ModelType

pytestmark = pytest.mark.slow


def _bench_client():
    # The instant model, agents and model factory of bench/client.py, and its client builder.
    path = Path(__file__).resolve().parents[2] / "bench" / "client.py"
    spec = importlib.util.spec_from_file_location("kavren_bench_client", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


instant = _bench_client()


def test_resource_policy_evaluate(flat):
    from kavren.agents.resource_monitor.policies import ResourcePolicy

    policy = ResourcePolicy()
    snapshots = [
        {"cpu": {"usage_percent": 50.0, "load_average": {"5min": 1.0}}, "memory": {"ram": {"usage_percent": 40.0}},
         "gpu": {"available": True, "utilization": 0.3, "name": "M1"}},
        {"cpu": {"usage_percent": 95.0}, "memory": {"ram": {"usage_percent": 40.0}}, "gpu": {}},
        {"cpu": "busy"},  # an unreadable snapshot takes the fallback
    ]

    def run(n):
        for i in range(n):
            policy.evaluate(snapshots[i % 3])

    flat.sync("ResourcePolicy.evaluate", run)


async def test_execution_manager_execute(flat):
    from kavren.core.execution import ExecutionManager

    manager = ExecutionManager()
    manager.register_agent(instant.InstantMonitor())
    manager.register_agent(instant.InstantLink("link"))
    manager.register_model(instant.InstantModel(ModelType.OLLAMA, "llama"))

    async def run(n):
        for i in range(n):
            if i % 4 == 3:  # no Claude model is registered: an "error" result
                result = await manager.execute("prompt", ModelType.CLAUDE)
                assert "error" in result
            else:
                result = await manager.execute("prompt")
                assert result["response"] is instant.ANSWER

    await flat.awaited("ExecutionManager.execute", run)


@pytest.fixture
async def instant_client(monkeypatch):
    """A public client with an instant model and agents, its update check off."""
    monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)
    client = await instant.build()
    yield client
    await client.shutdown()


async def test_client_execute_with_an_instant_model(flat, instant_client):
    from kavren.client import ExecutionError

    async def run(n):
        for i in range(n):
            if i % 4 == 3:
                with pytest.raises(ExecutionError):
                    await instant_client.execute("prompt", ModelType.CLAUDE)
            else:
                assert (await instant_client.execute("prompt"))["response"] == "answer"

    await flat.awaited("KavrenClient.execute", run)


async def test_validate_model_config_static_paths(flat):
    from kavren.models.validation import ModelValidator

    validator = ModelValidator()
    configs = [
        {"type": ModelType.OPENAI, "name": "gpt-4", "api_key": "sk-0123456789abcdef"},
        {"type": "claude", "name": "claude-3-opus-20240229", "api_key": "sk-ant-0123456789abcdef"},
        {"type": "claude", "name": "claude-2", "api_key": "not a key"},
        {"type": "openai", "name": ""},
        {"type": "no such type", "name": "x"},
        {"name": 42},
    ]

    async def run(n):
        for i in range(n):
            await validator.validate_model_config(configs[i % len(configs)])

    try:
        await flat.awaited("ModelValidator.validate_model_config", run)
    finally:
        await validator.cleanup()
    assert validator._http_session is None  # the static paths never opened a session


async def test_claude_streaming_against_the_loopback_messages_api(flat, messages_api):
    from fakes.messages_api import Events, Status

    from kavren.models.claude import ClaudeModel

    model = ClaudeModel("claude-3-haiku-20240307", "sk-ant-soak-0123456789")
    assert await model.initialize() is True

    async def run(n):
        for i in range(n):
            if i % 5 == 4:
                messages_api.reply(Status(400, "refused"))  # not retried by the SDK
            else:
                messages_api.reply(Events(["Hel", "lo"]))
            chunks = []
            try:
                async for chunk in model.generate_streaming("prompt"):
                    chunks.append(chunk)
            except Exception:
                assert chunks and chunks[-1].startswith("\nError: ")
            else:
                assert chunks == ["Hel", "lo"]
            messages_api.reset()  # the fake's own record of requests is no part of the figure

    # Each stream is a real HTTP exchange; the SDK's connection pool and caches fill in the
    # warm-up.
    await flat.awaited("ClaudeModel.generate_streaming", run, calls=3_000, warmup=500)
    await model.shutdown()


class _Sink(io.TextIOBase):
    """Standard output that keeps nothing."""

    def write(self, text):
        return len(text)


HELPERS = [
    ("print_header", ("Header",)),
    ("print_success", ("done",)),
    ("print_warning", ("careful",)),
    ("print_error", ("broken",)),
    ("print_info", (12.5,)),
    ("print_table", ("Sessions", ["ID", "Title", "Messages"], [["s-1", "First", 3], ["s-2", None, 12345]])),
    ("print_panel", ("Model", "Name: llama\nType: ollama\n\nwide line " + "x" * 60)),
]


@pytest.mark.parametrize("helper, args", HELPERS, ids=[h for h, _ in HELPERS])
def test_console_helpers(flat, monkeypatch, helper, args):
    from kavren.cli.commands import agents, models, sessions

    # Each call goes to one of the three command modules' copies in turn.
    helpers = [getattr(module, helper) for module in (sessions, models, agents)]
    monkeypatch.setattr(sys, "stdout", _Sink())

    def run(n):
        for i in range(n):
            helpers[i % 3](*args)

    flat.sync(helper, run)


def test_post_execute_through_the_test_client(flat, monkeypatch):
    from fastapi.testclient import TestClient

    from kavren import server
    from kavren.api import routes
    monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)

    bodies = [{"prompt": "prompt"}, {"prompt": "prompt", "model_type": "claude"}]  # the second: 500
    with TestClient(server.app, raise_server_exceptions=False) as http:
        # The shared client lives on the test client's own event loop, as a server's would.
        monkeypatch.setattr(routes.KavrenAPIManager, "_instance", http.portal.call(instant.build))

        def run(n):
            for i in range(n):
                reply = http.post("/execute", json=bodies[i % 4 == 3])
                assert reply.status_code == (500 if i % 4 == 3 else 200), reply.text

        flat.sync('POST "/execute"', run)
        http.portal.call(routes.KavrenAPIManager._instance.shutdown)
