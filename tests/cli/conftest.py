"""The fake client handed to the command modules in place of setup_client, and a runner."""

import pytest
from click.testing import CliRunner

from cli_doubles import COMMAND_MODULES, FakeClient
from kavren.cli import main as entry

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
