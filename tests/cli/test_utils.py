"""kavren.cli.utils: the runner of a command's coroutine."""

import asyncio

import pytest

from kavren.cli import utils


def test_the_runner_runs_the_coroutine_function_to_completion():
    async def run():
        await asyncio.sleep(0)
        return "done"

    assert utils.handle_async_command(run) == "done"


@pytest.mark.parametrize("error", [SystemExit(1), KeyboardInterrupt(), ValueError("plain")])
def test_the_runner_lets_every_error_through(error):
    async def run():
        raise error

    with pytest.raises(type(error)):
        utils.handle_async_command(run)


def test_clients_set_up_by_the_command_are_shut_down_on_its_loop(monkeypatch):
    shut = []

    class Client:
        async def shutdown(self):
            shut.append(asyncio.get_running_loop())

    async def run():
        utils._opened.append(Client())
        raise SystemExit(1)

    with pytest.raises(SystemExit):
        utils.handle_async_command(run)
    assert len(shut) == 1 and shut[0].is_closed()
    assert utils._opened == []
