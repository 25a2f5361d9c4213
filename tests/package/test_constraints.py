"""pyproject.toml's lower bounds and .ci/constraints-min.txt stay equal, so that CI's run against
the oldest admitted versions tests what pyproject.toml promises. A new requirement needs a ">="
bound and its pin there (and a look whether that oldest version works: CI installs it)."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(sys.version_info < (3, 11), reason="the check reads pyproject.toml with tomllib")
def test_the_constraints_pin_the_declared_lower_bounds():
    found = subprocess.run([sys.executable, str(ROOT / ".ci" / "check-constraints")],
                           capture_output=True, text=True, timeout=60)
    assert found.returncode == 0, found.stderr
