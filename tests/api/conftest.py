import pytest

from fake_client import FakeClient, provide_client_module

provide_client_module()

from fastapi.testclient import TestClient  # noqa: E402

from kavren import server  # noqa: E402
from kavren.api import routes  # noqa: E402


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
def api(fresh_manager):
    """kavren's web application behind FastAPI's TestClient."""
    with TestClient(server.app, raise_server_exceptions=False) as client:
        yield client
