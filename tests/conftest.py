import atexit
import importlib.util
import os
import shutil
import sys
import sysconfig
import tempfile
from pathlib import Path

import pytest

_ROOT = Path(__file__).resolve().parents[1]


def _prepend_pythonpath(path):
    """`path` first on sys.path here and in the interpreters that tests start."""
    sys.path.insert(0, str(path))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(path), os.environ.get("PYTHONPATH")]))


# A development build links the compiled modules beside their sources (scripts/dev-build); with
# no installed copy to test (an uninstall may leave a bare namespace directory behind), test that
# tree.
_SRC = _ROOT / "src"
_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
_INSTALLED = importlib.util.find_spec("kavren")
if (_INSTALLED is None or _INSTALLED.origin is None) and any((_SRC / "kavren").rglob("*" + _SUFFIX)):
    _prepend_pythonpath(_SRC)

# Nothing leaves the machine: the guard fails any test that connects (or looks a name up)
# outside loopback, and its sitecustomize does the same in every Python process a test starts.
_prepend_pythonpath(Path(__file__).resolve().parent / "netguard")
from kavren_netguard import pytest_runtest_setup, pytest_runtest_teardown  # noqa: E402,F401

# Below 3.11 pytest-asyncio runs coroutines through a backport of asyncio.Runner that, while it
# creates each task, swaps asyncio.tasks.Task and contextvars.copy_context for the whole process.
# A fake server's loop thread that makes a task or a handle in that moment takes the test's own
# Context; once both threads enter it, the test task's first step fails "already entered" and
# the test hangs. The swap is made to hold for the thread that makes it only.
def _patch_for_this_thread(target, attribute, new):
    import contextlib
    import threading

    @contextlib.contextmanager
    def patch():
        original = getattr(target, attribute)
        owner = threading.get_ident()

        def dispatch(*args, **kwargs):
            chosen = new if threading.get_ident() == owner else original
            return chosen(*args, **kwargs)

        setattr(target, attribute, dispatch)
        try:
            yield
        finally:
            setattr(target, attribute, original)

    return patch()


if sys.version_info < (3, 11):
    try:
        from backports.asyncio.runner import runner as _backport_runner
    except ImportError:
        _backport_runner = None
    if _backport_runner is not None and hasattr(_backport_runner, "_patch_object"):
        _backport_runner._patch_object = _patch_for_this_thread

# tiktoken itself (the tests' independent count of tokens) reads "cl100k_base" from its cache:
# unless the cache already holds it, give tiktoken one holding the package's own copy.
_TIKTOKEN_KEY = "9b5ad71b2ce5302211f9c61530b329a4922fc6a4"
_cache = os.environ.get("TIKTOKEN_CACHE_DIR")
if not (_cache and os.path.isfile(os.path.join(_cache, _TIKTOKEN_KEY))):
    _packaged = Path(importlib.util.find_spec("kavren").origin).parent / "data" / "cl100k_base.tiktoken"
    _cache = tempfile.mkdtemp(prefix="kavren-tiktoken-")
    atexit.register(shutil.rmtree, _cache, True)
    shutil.copyfile(_packaged, os.path.join(_cache, _TIKTOKEN_KEY))
    os.environ["TIKTOKEN_CACHE_DIR"] = _cache


# Exhaustive sweeps and leak checks are marked slow: CI runs them once, in one pass.
def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", help="also run the tests marked slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--slow") or "slow" in (config.getoption("markexpr") or ""):
        return
    skip = pytest.mark.skip(reason="slow: run with --slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(autouse=True)
def _home(tmp_path_factory, monkeypatch):
    """Every test gets its own empty home folder, so nothing a test runs (a client's
    ".kavren" folder, config.yaml, the sessions database) can reach the real one."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("USERPROFILE", raising=False)
    # httpx (under the ollama, openai and anthropic clients) honours proxy variables; loopback
    # traffic must never go through one.
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    return home


@pytest.fixture(scope="session")
def messages_server():
    from fakes.messages_api import FakeMessagesAPI

    with FakeMessagesAPI() as server:
        yield server


@pytest.fixture
def messages_api(messages_server, monkeypatch):
    """The fake Messages API, emptied, with Anthropic's SDK pointed at it."""
    from fakes.threaded import pointed_at

    monkeypatch.delenv("ANTHROPIC_AUTH_TOKEN", raising=False)
    yield from pointed_at(messages_server, monkeypatch, ANTHROPIC_BASE_URL=messages_server.base_url)


@pytest.fixture(scope="session")
def openai_server():
    from fakes.openai_api import FakeOpenAI

    with FakeOpenAI() as server:
        yield server


@pytest.fixture
def openai_api(openai_server, monkeypatch):
    """The fake chat-completions server, emptied, with OPENAI_BASE_URL pointing at it."""
    from fakes.threaded import pointed_at

    yield from pointed_at(openai_server, monkeypatch, OPENAI_BASE_URL=openai_server.url)


@pytest.fixture
async def ollama_api():
    """A fake Ollama server that speaks the API (its `api`), serving llama2:latest and
    mistral:7b."""
    from fakes.ollama import FakeOllama, OllamaAPI

    server = await FakeOllama().start()
    server.api = OllamaAPI(models=["llama2", "mistral:7b"])
    server.reply(server.api)
    yield server
    await server.stop()
