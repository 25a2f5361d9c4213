"""Running a snippet in a fresh interpreter under the debug allocator, where a use of freed memory
or a re-entered frame ends the process instead of passing unnoticed."""

import os
import subprocess
import sys
import textwrap


def run_isolated(code, timeout=120):
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout
