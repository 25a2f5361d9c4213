import gc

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


def _open_sessions():
    return [o for o in gc.get_objects() if isinstance(o, ClientSession) and not o.closed]


@pytest.fixture
def no_leaked_sessions():
    """Fails a test that leaves an HTTP client session open behind it."""
    before = {id(s) for s in _open_sessions()}
    yield
    gc.collect()
    leaked = [s for s in _open_sessions() if id(s) not in before]
    assert not leaked, "unclosed client sessions: %r" % leaked
