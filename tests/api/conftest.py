import pytest

from fastapi.testclient import TestClient

import kavren.agents.connectivity as connectivity
from api_support import start_server, stop_server
from fake_client import FakeClient
from kavren import server
from kavren.api import routes


class Clients:
    """The fake clients the API created during one test (normally one, the shared one)."""

    def __init__(self):
        self.made = []

    @property
    def shared(self):
        return routes.KavrenAPIManager._instance


@pytest.fixture
def fresh_manager(monkeypatch):
    """A process as it starts: no shared client yet, and `KavrenClient` replaced by the fake."""
    clients = Clients()

    class Recorded(FakeClient):
        def __init__(self):
            super().__init__()
            clients.made.append(self)

    monkeypatch.setattr(routes, "KavrenClient", Recorded)
    monkeypatch.setattr(routes.KavrenAPIManager, "_instance", None)
    return clients


@pytest.fixture
def fake(fresh_manager):
    """The shared client, made before the request so that a test can set its answers."""
    return routes.KavrenAPIManager.get_client()


@pytest.fixture
def built(monkeypatch):
    """Agent constructors replaced by recorders: `built` lists (class name, kwargs)."""
    made = []

    def recorder(kind):
        def make(**kwargs):
            made.append((kind, kwargs))
            return kind + ":" + kwargs["name"]
        return make

    monkeypatch.setattr(routes, "ResourceMonitor", recorder("ResourceMonitor"))
    monkeypatch.setattr(connectivity, "ConnectivityAgent", recorder("ConnectivityAgent"))
    return made


@pytest.fixture
def api(fresh_manager):
    """kavren's web application behind FastAPI's TestClient."""
    with TestClient(server.app, raise_server_exceptions=False) as client:
        yield client


@pytest.fixture(scope="module")
def served():
    server = start_server()
    yield server
    stop_server(server)
