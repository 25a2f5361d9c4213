"""A fake public client handed to the command modules in place of setup_client, and a runner."""

import pytest
from click.testing import CliRunner

from kavren.cli import main as entry
from kavren.cli.commands import agents, models, sessions

COMMAND_MODULES = (sessions, models, agents)


class FakeClient:
    """Answers each client operation that the commands call with a value a test sets.

    An answer that is an exception is raised instead. Every call is recorded as
    (operation, positional arguments, keyword arguments).
    """

    def __init__(self):
        self.calls = []
        self.answers = {
            "list_sessions": [],
            "load_session": None,
            "delete_session": True,
            "create_session": "new-session",
            "list_models": {},
            "get_model": None,
            "hook_model": True,
            "get_connectivity_metrics": None,
        }

    def answer(self, operation, *args, **kwargs):
        self.calls.append((operation, args, kwargs))
        value = self.answers[operation]
        if isinstance(value, BaseException):
            raise value
        return value

    def called(self, operation):
        return [(args, kwargs) for name, args, kwargs in self.calls if name == operation]

    async def list_sessions(self, *args, **kwargs):
        return self.answer("list_sessions", *args, **kwargs)

    async def load_session(self, *args, **kwargs):
        return self.answer("load_session", *args, **kwargs)

    async def delete_session(self, *args, **kwargs):
        return self.answer("delete_session", *args, **kwargs)

    async def create_session(self, *args, **kwargs):
        return self.answer("create_session", *args, **kwargs)

    def list_models(self, *args, **kwargs):
        return self.answer("list_models", *args, **kwargs)

    def get_model(self, *args, **kwargs):
        return self.answer("get_model", *args, **kwargs)

    async def hook_model(self, *args, **kwargs):
        return self.answer("hook_model", *args, **kwargs)

    async def get_connectivity_metrics(self, *args, **kwargs):
        return self.answer("get_connectivity_metrics", *args, **kwargs)


@pytest.fixture
def client(monkeypatch):
    """The fake client that every command module's setup_client hands out; `setups` counts them.

    Set `client.setup_error` to make the set-up itself fail.
    """
    fake = FakeClient()
    fake.setups = 0
    fake.setup_error = None

    async def setup_client():
        fake.setups += 1
        if fake.setup_error is not None:
            raise fake.setup_error
        return fake

    for module in COMMAND_MODULES:
        monkeypatch.setattr(module, "setup_client", setup_client)
    return fake


def _runner():
    try:
        return CliRunner(mix_stderr=False)  # click 8.1 mixes the streams unless told not to
    except TypeError:
        return CliRunner()  # click 8.2 and later keep them apart


@pytest.fixture
def kavren():
    """Runs `kavren <args>` in-process; returns click's result (stdout, stderr, exit_code)."""

    def invoke(*args, input=None, env=None):
        return _runner().invoke(entry.cli, list(args), input=input, env=env, catch_exceptions=False)

    return invoke
