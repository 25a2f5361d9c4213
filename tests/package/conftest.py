import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs Python code in a fresh interpreter (which inherits the network guard) and returns
    the finished process; `env` changes the environment (a value of None removes a variable)."""

    def run(code, env=None, argv=(), cwd=None):
        environment = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        return subprocess.run(
            [sys.executable, "-c", code, *argv],
            env=environment,
            cwd=cwd or tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run
