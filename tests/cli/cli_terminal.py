"""Running the `kavren` command as a user does: in a pseudo-terminal or on pipes, in a subprocess."""

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path


def kavren_command():
    """The installed `kavren` script beside this interpreter, or `python -m kavren` in a
    development tree, where no script is installed."""
    script = Path(sys.executable).with_name("kavren")
    if script.exists():
        return [str(script)]
    return [sys.executable, "-m", "kavren"]


def user_env(home, **extra):
    env = dict(os.environ, HOME=str(home), NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    env.pop("KAVREN_UPDATE_URL", None)
    env.pop("KAVREN_MODEL_API_KEY", None)
    env.update(extra)
    return env


def _take_terminal():
    # In the child's new session, its standard input becomes the controlling terminal, so that
    # Ctrl-C typed there reaches it as SIGINT.
    import fcntl
    import termios

    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


_READ = {"0", "63"}  # the number of read(2) on x86-64 and on arm64


def _reading_input(pid):
    """Whether the process waits in a read of its standard input, as /proc shows on Linux
    (elsewhere the prompt alone has to do)."""
    try:
        with open("/proc/%d/syscall" % pid) as stream:
            fields = stream.read().split()
    except OSError:
        return True
    return len(fields) > 1 and fields[0] in _READ and fields[1] == "0x0"


def in_terminal(args, env, keys=b"", after=None, when=None):
    """Run `kavren <args>` with a pseudo-terminal as its standard input, output and error.

    `keys` are typed once `when()` holds, or once the output so far ends exactly with `after`
    and the command waits reading its terminal. Click 8.1 (the last release for Python 3.9)
    writes a prompt's last space only as it starts reading, and Python only sees a Ctrl-C that
    comes before its read once that read returns: typed any earlier, the keys would be echoed
    next to the colon, or the Ctrl-C lost. Returns the exit status and everything the terminal
    showed, its line ends read back as "\\n".
    """
    import pty
    import select

    master, slave = pty.openpty()
    proc = subprocess.Popen(kavren_command() + list(args), stdin=slave, stdout=slave, stderr=slave, env=env,
                            close_fds=True, start_new_session=True, preexec_fn=_take_terminal)
    os.close(slave)
    shown = b""
    typed = not keys
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            prompted = after is not None and shown.endswith(after) and _reading_input(proc.pid)
            if not typed and (when is not None and when() or prompted):
                os.write(master, keys)
                typed = True
            ready, _, _ = select.select([master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal hung up: every writer has exited
                break
            if not chunk:
                break
            shown += chunk
        else:
            proc.kill()  # a command that hangs fails its test instead of the whole run
    finally:
        os.close(master)
    return proc.wait(timeout=60), shown.decode("utf-8").replace("\r\n", "\n")


async def on_pipes(args, env):
    """Run `kavren <args>` on pipes without blocking the event loop (the test's loopback servers
    run on it). Returns (exit status, stdout, stderr)."""
    proc = await asyncio.create_subprocess_exec(
        *kavren_command(), *args, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = await asyncio.wait_for(proc.communicate(), 60)
    return proc.returncode, out.decode("utf-8"), err.decode("utf-8")
