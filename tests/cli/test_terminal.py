"""One command of each group through the `kavren` script in a real pseudo-terminal and on a pipe."""

import socket
import subprocess
import sys

import pytest

from cli_doubles import BLUE, BRIGHT, CYAN, RESET, YELLOW
from cli_terminal import in_terminal, kavren_command, user_env

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX")


@pytest.fixture
def probe_target():
    """A loopback port that accepts connections, as the connectivity agent's only endpoint."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield "127.0.0.1:%d" % listener.getsockname()[1]


CASES = [
    (["sessions", "list"], YELLOW + "No sessions found." + RESET, "No sessions found."),
    (["models", "list"], YELLOW + "No models configured." + RESET, "No models configured."),
    (["agents", "connectivity"], CYAN + "Metric          | Value", "Metric          | Value"),
]


@pytest.mark.parametrize("args, coloured, plain", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_colours_on_a_terminal_and_none_on_a_pipe(_home, probe_target, args, coloured, plain):
    env = user_env(_home, KAVREN_CONNECTIVITY_ENDPOINTS=probe_target)
    status, shown = in_terminal(args, env)
    assert status == 0, shown
    assert coloured in shown
    assert "Traceback" not in shown

    # On a pipe colorama's initialisation strips the codes.
    done = subprocess.run(kavren_command() + args, env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert plain in done.stdout
    assert "\x1b" not in done.stdout


def test_an_agents_table_in_the_terminal(_home, probe_target):
    status, shown = in_terminal(["agents", "connectivity"], user_env(_home, KAVREN_CONNECTIVITY_ENDPOINTS=probe_target))
    assert status == 0
    assert "\n" + BLUE + BRIGHT + "Connectivity Metrics" + RESET + "\n" in shown
    assert "connection_type | loopback" in shown
    assert "packet_loss     | 0.0 " in shown


def test_ctrl_c_at_the_confirmation_prompt_ends_with_130(_home):
    prompt = b"Are you sure you want to delete this session? [y/N]: "
    status, shown = in_terminal(["sessions", "delete", "s-1"], user_env(_home), keys=b"\x03", after=prompt)
    assert status == 130, shown
    assert shown.endswith(": ^CInterrupted.\n" + RESET)  # colorama resets the terminal at exit
    assert "Traceback" not in shown


def test_a_declined_confirmation_in_the_terminal_runs_nothing(_home):
    prompt = b"Are you sure you want to delete this session? [y/N]: "
    status, shown = in_terminal(["sessions", "delete", "s-1"], user_env(_home), keys=b"n\r", after=prompt)
    assert status == 1
    assert shown.endswith(": n\nAborted!\n" + RESET)
    assert not (_home / ".kavren" / "sessions.db").exists()


async def test_ctrl_c_while_a_command_waits_on_a_server_ends_with_130(_home):
    import asyncio

    from fakes.ollama import FakeOllama, NoReply

    server = await FakeOllama().start()
    server.reply(NoReply())  # the command waits for ever on the model list
    try:
        args = ["models", "hook", "--type", "ollama", "--name", "llama2", "--endpoint", server.url]
        status, shown = await asyncio.get_running_loop().run_in_executor(
            None, lambda: in_terminal(args, user_env(_home), keys=b"\x03", when=lambda: server.paths))
    finally:
        await server.stop()
    assert status == 130, shown
    assert shown.replace(RESET, "").strip() in ("Interrupted.", "^CInterrupted.")
    assert not (_home / ".kavren" / "config.yaml").exists()
