import gc
import weakref

import aiohttp
import pytest

from fakes.ollama import FakeOllama, LoopbackResolver

# Captured before any test replaces the name.
ClientSession = aiohttp.ClientSession


@pytest.fixture
async def ollama_server():
    server = await FakeOllama().start()
    yield server
    await server.stop()


class SessionFactory:
    """Stands in for `aiohttp.ClientSession`: records each call and builds a real session whose
    resolver sends every host name to the fake server (IP literals are connected directly)."""

    def __init__(self, server, real):
        self.server = server
        self.real = real
        self.calls = []
        self.created = []
        self.limit = 100  # the connector's own default
        self.resolver = LoopbackResolver(server)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        connector = aiohttp.TCPConnector(resolver=self.resolver, limit=self.limit)
        session = self.real(*args, connector=connector, **kwargs)
        self.created.append(session)
        return session


@pytest.fixture
def loopback_sessions(monkeypatch, ollama_server):
    """Every `aiohttp.ClientSession()` made during the test resolves names to the fake server."""
    factory = SessionFactory(ollama_server, ClientSession)
    monkeypatch.setattr(aiohttp, "ClientSession", factory)
    return factory


@pytest.fixture
def no_leaked_sessions(monkeypatch):
    """Fails a test that leaves an HTTP client session open behind it.

    Sessions are recorded (weakly) as they are made, so the check looks at this test's sessions
    only; a collection runs only when one of them is still open, to let an unreachable one go."""
    made = weakref.WeakSet()
    init = ClientSession.__init__

    def recording_init(self, *args, **kwargs):
        init(self, *args, **kwargs)
        made.add(self)

    monkeypatch.setattr(ClientSession, "__init__", recording_init)
    yield
    if any(not s.closed for s in made):
        gc.collect()
    leaked = [s for s in made if not s.closed]
    assert not leaked, "unclosed client sessions: %r" % leaked
