"""The router, its shared client and the eight routes, through FastAPI with a fake client."""

import asyncio
import inspect
import sys
import threading
from typing import Any, Dict, List, Optional

import fastapi
import pytest
from fastapi import HTTPException
from fastapi.params import Depends

import kavren.agents.connectivity as connectivity
from api_support import ROUTES, post
from kavren.api import routes, schemas
from kavren.models.base import ModelType


DEFAULT_THRESHOLDS = {"cpu_threshold": 80.0, "memory_threshold": 85.0, "load_threshold": 4.0, "gpu_threshold": 85.0,
                      "critical_cpu": 90.0, "critical_memory": 95.0, "critical_gpu": 95.0}


# ---------------------------------------------------------------------------------------------
# The module and its router


def test_the_module_imports_what_its_handlers_use():
    from kavren.agents.connectivity import BaseConnectivityAgent
    from kavren.agents.resource_monitor import ResourceMonitor

    assert (routes.APIRouter, routes.Depends, routes.HTTPException) == (
        fastapi.APIRouter, fastapi.Depends, fastapi.HTTPException)
    assert (routes.Dict, routes.Any, routes.Optional, routes.List) == (Dict, Any, Optional, List)
    for name in ["ModelHookRequest", "ExecuteRequest", "ExecuteResponse", "SessionResponse", "ResourceMonitorConfig",
                 "ConnectivityMonitorConfig", "ConnectivityMetricsResponse"]:
        assert getattr(routes, name) is getattr(schemas, name)
    assert routes.ModelType is ModelType
    assert routes.ResourceMonitor is ResourceMonitor and routes.BaseConnectivityAgent is BaseConnectivityAgent
    assert not hasattr(routes, "ConnectivityAgent")  # imported by its handler, when it runs


def test_the_router_holds_the_eight_routes_in_order():
    assert isinstance(routes.router, fastapi.APIRouter) and routes.router.prefix == ""
    seen = [(sorted(r.methods)[0].lower(), r.path, r.name, r.description, r.endpoint) for r in routes.router.routes]
    assert seen == [(m, p, n, d, getattr(routes, n)) for m, p, n, d in ROUTES]
    for route in routes.router.routes:
        assert route.response_model is None and route.status_code is None and route.tags == []


def _signature(name):
    return [(p.name, p.annotation, p.default) for p in inspect.signature(getattr(routes, name)).parameters.values()]


def test_every_handler_is_a_coroutine_function_with_the_signature_fastapi_reads():
    empty = inspect.Parameter.empty
    expected = {
        "health_check": [],
        "hook_model": [("request", schemas.ModelHookRequest, empty)],
        "attach_resource_monitor": [("config", Optional[schemas.ResourceMonitorConfig], None)],
        "attach_connectivity_monitor": [("config", Optional[schemas.ConnectivityMonitorConfig], None)],
        "get_connectivity_metrics": [],
        "start_chat_session": [("initial_context", Optional[Dict[str, Any]], None)],
        "list_sessions": [("limit", int, 50)],
        "execute_prompt": [("request", schemas.ExecuteRequest, empty)],
    }
    markers = []
    for _, _, name, doc in ROUTES:
        handler = getattr(routes, name)
        assert inspect.iscoroutinefunction(handler) and inspect.isroutine(handler)
        assert (handler.__name__, handler.__module__, handler.__doc__) == (name, "kavren.api.routes", doc)
        params = _signature(name)
        if name != "health_check":
            client = params.pop()
            assert client[:2] == ("client", routes.KavrenClient)
            assert isinstance(client[2], Depends) and client[2].dependency is routes.get_kavren_client
            markers.append(client[2])
        assert params == expected[name]
    assert len({id(m) for m in markers}) == 7  # one marker per handler


def test_the_manager_has_its_lock_and_a_class_method():
    manager = routes.KavrenAPIManager
    assert manager.__bases__ == (object,) and manager.__module__ == "kavren.api.routes"
    assert manager.__doc__ == "Manages the global Kavren client instance for API routes"
    assert isinstance(vars(manager)["get_client"], classmethod)
    assert manager.get_client.__doc__ == "Singleton method to get or create KavrenClient instance"
    assert type(manager._lock) is type(threading.Lock())
    assert routes.get_kavren_client.__doc__ == "Dependency injection for Kavren client"
    assert not inspect.iscoroutinefunction(routes.get_kavren_client)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: routes.start_chat_session(["x"], c),
         "Argument 'initial_context' has incorrect type (expected dict, got list)"),
        (lambda c: routes.list_sessions("5", c), "Argument 'limit' has incorrect type (expected int, got str)"),
        (lambda c: routes.list_sessions(True, c), "Argument 'limit' has incorrect type (expected int, got bool)"),
    ],
)
def test_declared_types_are_checked_by_the_call_itself(fake, call, message):
    with pytest.raises(TypeError) as error:
        call(fake)
    assert str(error.value) == message
    assert fake.calls == []


# ---------------------------------------------------------------------------------------------
# The shared client


def test_health_answers_without_creating_the_client_even_when_it_cannot_be_made(api, fresh_manager, monkeypatch):
    def broken():
        raise RuntimeError("no client")

    monkeypatch.setattr(routes, "KavrenClient", broken)
    reply = api.get("/health")
    assert reply.status_code == 200
    assert list(reply.json().items()) == [("status", "healthy"), ("version", "0.1.0")]
    assert routes.KavrenAPIManager._instance is None


def test_every_request_gets_the_one_client_and_a_hooked_model_serves_execute(api, fresh_manager):
    assert api.post("/models/hook", json={"type": "ollama", "name": "llama3"}).status_code == 200
    assert api.post("/execute", json={"prompt": "hi"}).status_code == 200
    assert api.get("/sessions").status_code == 200
    [client] = fresh_manager.made
    assert [name for name, _, _ in client.calls] == ["hook_model", "execute", "list_sessions"]


def test_a_failing_constructor_stores_nothing_and_a_later_request_creates_the_client(api, fresh_manager, monkeypatch):
    made = fresh_manager.made
    good = routes.KavrenClient

    def broken():
        raise RuntimeError("config unreadable")

    monkeypatch.setattr(routes, "KavrenClient", broken)
    assert api.post("/execute", json={"prompt": "hi"}).status_code == 500
    assert routes.KavrenAPIManager._instance is None
    with pytest.raises(RuntimeError, match="config unreadable"):
        routes.get_kavren_client()
    monkeypatch.setattr(routes, "KavrenClient", good)
    assert api.post("/execute", json={"prompt": "hi"}).status_code == 200
    assert routes.KavrenAPIManager._instance is made[0] and len(made) == 1


class ContendedLock:
    """A lock that reports when a second thread waits for it, so a test needs no sleeps."""

    def __init__(self):
        self._lock = threading.Lock()
        self.waiting = threading.Event()

    def acquire(self):
        if not self._lock.acquire(blocking=False):
            self.waiting.set()
            self._lock.acquire()
        return True

    def release(self):
        self._lock.release()


def test_two_threads_asking_at_a_fresh_start_create_exactly_one_client(fresh_manager, monkeypatch):
    lock = ContendedLock()
    monkeypatch.setattr(routes.KavrenAPIManager, "_lock", lock)
    entered = threading.Event()

    class Slow(routes.KavrenClient):
        def __init__(self):
            entered.set()
            # Hold the constructor until the other thread waits at the lock (or give up).
            lock.waiting.wait(10)
            super().__init__()

    monkeypatch.setattr(routes, "KavrenClient", Slow)
    got = []
    first = threading.Thread(target=lambda: got.append(routes.get_kavren_client()))
    second = threading.Thread(target=lambda: got.append(routes.get_kavren_client()))
    first.start()
    assert entered.wait(10)
    second.start()
    first.join(10)
    second.join(10)
    assert lock.waiting.is_set()
    assert len(fresh_manager.made) == 1 and got == [fresh_manager.made[0]] * 2


def test_concurrent_first_requests_share_one_client(api, fresh_manager):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda _: api.get("/sessions"), range(16)))
    assert {r.status_code for r in replies} == {200}
    assert len(fresh_manager.made) == 1


# ---------------------------------------------------------------------------------------------
# Model and agent routes


def test_hooking_a_model_passes_type_and_name_then_endpoint_and_key(api, fake):
    reply = api.post("/models/hook", json={"type": "ollama", "name": "llama3"})
    assert reply.status_code == 200
    assert list(reply.json().items()) == [("status", "success"), ("message", "Model llama3 hooked successfully")]
    [(args, kwargs)] = fake.calls_of("hook_model")
    assert args == (ModelType.OLLAMA, "llama3") and args[0] is ModelType.OLLAMA
    assert list(kwargs.items()) == [("endpoint", None), ("api_key", None)]

    api.post("/models/hook", json={"type": "claude", "name": "c", "endpoint": "http://127.0.0.1:1", "api_key": "k"})
    assert fake.calls_of("hook_model")[1] == (
        (ModelType.CLAUDE, "c"), {"endpoint": "http://127.0.0.1:1", "api_key": "k"})


@pytest.mark.parametrize("result", [False, None, 0, ""])
def test_a_model_that_did_not_hook_answers_400(api, fake, result):
    fake.hook_model_result = result
    reply = api.post("/models/hook", json={"type": "ollama", "name": "llama3"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Failed to hook model"})


def test_a_hook_request_naming_an_unknown_model_type_never_reaches_the_handler(api, fake):
    reply = api.post("/models/hook", json={"type": "gemini", "name": "g", "api_key": "sk-live-secret"})
    assert reply.status_code == 422
    assert fake.calls_of("hook_model") == []
    assert "sk-live-secret" not in reply.text


@pytest.mark.parametrize(
    "body, thresholds",
    [
        (None, None),
        ({}, DEFAULT_THRESHOLDS),
        ({"gpu_threshold": None}, dict(DEFAULT_THRESHOLDS, gpu_threshold=None)),
        ({"cpu_threshold": 50, "critical_gpu": 99.5}, dict(DEFAULT_THRESHOLDS, cpu_threshold=50.0, critical_gpu=99.5)),
    ],
)
def test_resource_monitor_gets_every_threshold_or_none(api, fake, built, body, thresholds):
    reply = post(api, "/agents/resource-monitor", body)
    assert (reply.status_code, reply.json()) == (
        200, {"status": "success", "message": "Resource monitor attached successfully"})
    [(kind, kwargs)] = built
    assert kind == "ResourceMonitor" and list(kwargs) == ["name", "custom_thresholds"]
    assert kwargs["name"] == "api_resource_monitor"
    if thresholds is None:
        assert kwargs["custom_thresholds"] is None
    else:
        assert list(kwargs["custom_thresholds"].items()) == list(thresholds.items())
    assert fake.calls_of("hook_agent") == [(("ResourceMonitor:api_resource_monitor",), {})]


@pytest.mark.parametrize(
    "body, settings",
    [
        (None, []),
        ({}, [("latency_threshold", 200.0), ("packet_loss_threshold", 10.0), ("bandwidth_threshold", 5.0),
              ("check_interval", 30)]),
        ({"check_interval": None, "endpoints": ["127.0.0.1:9"]},
         [("latency_threshold", 200.0), ("packet_loss_threshold", 10.0), ("bandwidth_threshold", 5.0),
          ("endpoints", ["127.0.0.1:9"])]),
        ({"latency_threshold": 0, "packet_loss_threshold": None, "check_interval": 0, "endpoints": []},
         [("latency_threshold", 0.0), ("bandwidth_threshold", 5.0), ("check_interval", 0), ("endpoints", [])]),
    ],
)
def test_connectivity_monitor_gets_only_the_settings_that_hold_a_value(api, fake, built, body, settings):
    reply = post(api, "/agents/connectivity-monitor", body)
    assert (reply.status_code, reply.json()) == (
        200, {"status": "success", "message": "Connectivity monitor attached successfully"})
    [(kind, kwargs)] = built
    assert kind == "ConnectivityAgent"
    assert list(kwargs.items()) == [("name", "api_connectivity_monitor")] + settings
    assert fake.calls_of("hook_agent") == [(("ConnectivityAgent:api_connectivity_monitor",), {})]


@pytest.mark.parametrize(
    "path, detail",
    [("/agents/resource-monitor", "Failed to attach resource monitor"),
     ("/agents/connectivity-monitor", "Failed to attach connectivity monitor")],
)
def test_an_agent_that_did_not_attach_answers_400(api, fake, built, path, detail):
    fake.hook_agent_result = False
    reply = api.post(path)
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})


@pytest.mark.parametrize("path", ["/agents/resource-monitor", "/agents/connectivity-monitor"])
def test_an_agent_constructor_that_raises_answers_500_and_attaches_nothing(api, fake, monkeypatch, path):
    def broken(**kwargs):
        raise ValueError("bad thresholds: %r" % sorted(kwargs))

    monkeypatch.setattr(routes, "ResourceMonitor", broken)
    monkeypatch.setattr(connectivity, "ConnectivityAgent", broken)
    reply = api.post(path, json={})
    assert reply.status_code == 500 and reply.json()["detail"].startswith("bad thresholds: [")
    assert fake.calls_of("hook_agent") == []


def test_the_real_agents_are_built_from_the_requests(api, fake):
    assert api.post("/agents/resource-monitor", json={"cpu_threshold": 60}).status_code == 200
    assert api.post("/agents/connectivity-monitor", json={"endpoints": ["127.0.0.1:9"]}).status_code == 200
    monitor, link = fake.agents
    from kavren.agents.resource_monitor import ResourceMonitor

    assert isinstance(monitor, ResourceMonitor) and monitor.name == "api_resource_monitor"
    assert isinstance(link, connectivity.ConnectivityAgent) and link.name == "api_connectivity_monitor"


@pytest.mark.parametrize("broken", [None, "no attribute"])
def test_without_the_connectivity_module_only_its_route_fails(api, fake, monkeypatch, broken):
    if broken is None:
        monkeypatch.setitem(sys.modules, "kavren.agents.connectivity", None)
        expected = "import of kavren.agents.connectivity halted; None in sys.modules"
    else:
        monkeypatch.delattr(connectivity, "ConnectivityAgent")
        # as Python words it: the module's file follows in parentheses
        expected = "cannot import name 'ConnectivityAgent' from 'kavren.agents.connectivity' (%s)" % (
            connectivity.__file__)
    reply = api.post("/agents/connectivity-monitor")
    assert (reply.status_code, reply.json()) == (500, {"detail": expected})
    assert api.get("/health").status_code == 200
    assert api.post("/execute", json={"prompt": "still here"}).status_code == 200


# ---------------------------------------------------------------------------------------------
# Connectivity, session and execute routes


@pytest.mark.parametrize("metrics", [None, {}])
def test_missing_or_empty_metrics_answer_404(api, fake, metrics):
    fake.metrics = metrics
    reply = api.get("/connectivity/metrics")
    assert (reply.status_code, reply.json()) == (404, {"detail": "No connectivity metrics available"})


@pytest.mark.parametrize(
    "metrics, expected",
    [
        ({"latency": 12}, {"connection_type": None, "latency": 12.0, "packet_loss": None, "bandwidth": None,
                           "timestamp": None}),
        ({"connection_type": "wifi", "latency": 1.5, "packet_loss": 0, "bandwidth": 3, "timestamp": 17.25, "x": 1},
         {"connection_type": "wifi", "latency": 1.5, "packet_loss": 0.0, "bandwidth": 3.0, "timestamp": 17.25}),
    ],
)
def test_metrics_are_copied_into_the_reply(api, fake, metrics, expected):
    fake.metrics = metrics
    reply = api.get("/connectivity/metrics")
    assert reply.status_code == 200 and list(reply.json().items()) == list(expected.items())


def test_a_metric_that_does_not_convert_answers_500_with_the_validation_text(api, fake):
    fake.metrics = {"latency": "fast"}
    reply = api.get("/connectivity/metrics")
    assert reply.status_code == 500
    assert "validation error for ConnectivityMetricsResponse" in reply.json()["detail"]
    assert "latency" in reply.json()["detail"]


@pytest.mark.parametrize("body, context", [(None, None), ({"topic": "maths", "n": [1]}, {"topic": "maths", "n": [1]})])
def test_starting_a_session_passes_no_id_and_the_context(api, fake, body, context):
    fake.session_id = "abc-123"
    reply = post(api, "/sessions/start", body)
    assert (reply.status_code, reply.json()) == (200, {"session_id": "abc-123", "status": "active"})
    [(args, kwargs)] = fake.calls_of("start_chat")
    assert args == () and list(kwargs.items()) == [("session_id", None), ("initial_context", context)]


@pytest.mark.parametrize("body", [[1, 2], "text", 5])
def test_a_session_context_that_is_not_an_object_is_refused_before_the_handler(api, fake, body):
    assert api.post("/sessions/start", json=body).status_code == 422
    assert fake.calls_of("start_chat") == []


def test_a_session_id_that_is_not_text_answers_500(api, fake):
    fake.session_id = 42
    reply = api.post("/sessions/start")
    assert reply.status_code == 500 and "session_id" in reply.json()["detail"]


@pytest.mark.parametrize("query, limit", [("", 50), ("?limit=5", 5), ("?limit=0", 0)])
def test_listing_sessions_passes_the_limit_by_position(api, fake, query, limit):
    reply = api.get("/sessions" + query)
    assert (reply.status_code, reply.json()) == (200, {"sessions": fake.sessions})
    assert fake.calls_of("list_sessions") == [((limit,), {})]


def test_a_limit_that_is_not_a_whole_number_is_refused_before_the_handler(api, fake):
    assert api.get("/sessions?limit=many").status_code == 422
    assert api.get("/sessions?limit=2.5").status_code == 422
    assert fake.calls_of("list_sessions") == []


def test_executing_only_a_prompt_passes_no_type_no_name_and_empty_parameters(api, fake):
    reply = api.post("/execute", json={"prompt": "hi"})
    assert reply.status_code == 200
    [(args, kwargs)] = fake.calls_of("execute")
    assert args == ("hi",)
    assert list(kwargs.items()) == [("model_type", None), ("model_name", None), ("parameters", {})]


def test_executing_passes_the_type_as_a_member_and_the_parameters(api, fake):
    body = {"prompt": "hi", "model_type": "openai", "model_name": "gpt-4", "parameters": {"temperature": 0.1}}
    api.post("/execute", json=body)
    [(args, kwargs)] = fake.calls_of("execute")
    assert kwargs == {"model_type": ModelType.OPENAI, "model_name": "gpt-4", "parameters": {"temperature": 0.1}}
    assert kwargs["model_type"] is ModelType.OPENAI


@pytest.mark.parametrize(
    "result, expected",
    [
        ({}, {"request_id": "", "model_id": "", "response": "", "agents_check": None}),
        ({"request_id": "r", "model_id": "ollama:x", "response": "hello", "agents_check": {"cpu": "ok"},
          "agent_checks": [], "error": "ignored", "stream": object()},
         {"request_id": "r", "model_id": "ollama:x", "response": "hello", "agents_check": {"cpu": "ok"}}),
    ],
)
def test_the_execute_reply_copies_four_entries(api, fake, result, expected):
    fake.execute_result = result
    reply = api.post("/execute", json={"prompt": "hi"})
    assert reply.status_code == 200 and list(reply.json().items()) == list(expected.items())


class Mapping:
    """A mapping that is not a dict: the route reads it through `get` only."""

    def __init__(self, **entries):
        self.entries = entries
        self.read = []

    def get(self, key, default=None):
        self.read.append(key)
        return self.entries.get(key, default)


@pytest.mark.parametrize(
    "method, path, answer, reads, shown",
    [
        ("post", "/execute", "execute_result", ["request_id", "model_id", "response", "agents_check"],
         ("response", "ok")),
        ("get", "/connectivity/metrics", "metrics",
         ["connection_type", "latency", "packet_loss", "bandwidth", "timestamp"], ("latency", 3.0)),
    ],
    ids=["execute", "metrics"],
)
def test_a_client_result_is_read_through_get_in_order(api, fake, method, path, answer, reads, shown):
    mapping = Mapping(response="ok", latency=3)
    setattr(fake, answer, mapping)
    reply = post(api, path, {"prompt": "hi"}) if method == "post" else api.get(path)
    assert reply.status_code == 200 and reply.json()[shown[0]] == shown[1]
    assert mapping.read == reads


@pytest.mark.parametrize(
    "result, field", [({"response": {"text": "hi"}}, "response"), ({"request_id": 7}, "request_id"),
                      ({"agents_check": ["a"]}, "agents_check")])
def test_an_execute_result_of_the_wrong_shape_answers_500_with_the_validation_text(api, fake, result, field):
    fake.execute_result = result
    reply = api.post("/execute", json={"prompt": "hi"})
    assert reply.status_code == 500
    assert "validation error for ExecuteResponse" in reply.json()["detail"] and field in reply.json()["detail"]


# ---------------------------------------------------------------------------------------------
# The failure rule


CLIENT_ROUTES = [
    ("hook_model", "post", "/models/hook", {"type": "ollama", "name": "m"}),
    ("hook_agent", "post", "/agents/resource-monitor", None),
    ("hook_agent", "post", "/agents/connectivity-monitor", None),
    ("get_connectivity_metrics", "get", "/connectivity/metrics", None),
    ("start_chat", "post", "/sessions/start", None),
    ("list_sessions", "get", "/sessions", None),
    ("execute", "post", "/execute", {"prompt": "hi"}),
]


@pytest.mark.parametrize("operation, method, path, body", CLIENT_ROUTES, ids=[r[2] for r in CLIENT_ROUTES])
@pytest.mark.parametrize(
    "error, status, detail",
    [
        (RuntimeError("model server gone"), 500, "model server gone"),
        (KeyError("missing"), 500, "'missing'"),
        (HTTPException(status_code=404, detail="nothing here"), 404, "nothing here"),
        (HTTPException(status_code=400, detail="bad"), 400, "bad"),
    ],
    ids=["error", "key-error", "http-404", "http-400"],
)
def test_errors_inside_a_handler_become_500_and_its_own_http_errors_pass(
        api, fake, built, operation, method, path, body, error, status, detail):
    fake.errors[operation] = error
    reply = post(api, path, body) if method == "post" else api.get(path)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3)])
async def test_errors_that_are_not_ordinary_pass_unchanged(fake, error):
    fake.errors["execute"] = error
    with pytest.raises(type(error)) as raised:
        await routes.execute_prompt(schemas.ExecuteRequest(prompt="hi"), client=fake)
    assert raised.value is error


async def test_a_500_keeps_the_error_it_replaces_as_its_context(fake):
    error = ValueError("boom")
    fake.errors["start_chat"] = error
    with pytest.raises(HTTPException) as raised:
        await routes.start_chat_session(client=fake)
    assert (raised.value.status_code, raised.value.detail) == (500, "boom")
    assert raised.value.__context__ is error


def test_a_provider_key_never_appears_in_an_error_reply(api, fake):
    secret = "sk-ant-api03-very-secret"
    fake.errors["hook_model"] = RuntimeError("authentication failed for key %s (%s)" % (secret, secret))
    reply = api.post("/models/hook", json={"type": "claude", "name": "c", "api_key": secret})
    assert reply.status_code == 500
    assert reply.json()["detail"] == "authentication failed for key *** (***)"
    for body in [{"type": "claude", "api_key": secret}, {"type": "claude", "name": 1, "api_key": secret},
                 {"type": "claude", "name": "c", "api_key": [secret]}]:
        reply = api.post("/models/hook", json=body)
        assert reply.status_code == 422 and secret not in reply.text


def test_replacing_the_manager_client_is_obeyed(api, fresh_manager, monkeypatch):
    mine = routes.KavrenClient()
    mine.session_id = "from-mine"
    monkeypatch.setattr(routes.KavrenAPIManager, "_instance", mine)
    assert api.post("/sessions/start").json()["session_id"] == "from-mine"


def test_the_router_serves_from_any_application_that_mounts_it(fresh_manager):
    from fastapi.testclient import TestClient

    app = fastapi.FastAPI()
    app.include_router(routes.router, prefix="/kavren")
    with TestClient(app) as http:
        # the plain dependency: FastAPI runs it on a worker thread for every request
        assert http.post("/kavren/models/hook", json={"type": "ollama", "name": "m"}).status_code == 200
        assert http.post("/kavren/execute", json={"prompt": "hi"}).json()["response"] == "hello"
        assert http.get("/health").status_code == 404
    [client] = fresh_manager.made
    assert [name for name, _, _ in client.calls] == ["hook_model", "execute"]
