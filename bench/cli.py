"""Start-up cost of the command line.

The median wall time of `kavren models list` with an empty configuration (a fresh home folder),
divided by the median wall time of `python -c "import click"`, both measured in this run with
the same interpreter, interleaved so that the machine's load falls on both alike. Exits with
status 1 when the ratio misses its target. The command runs as `python -m kavren` (what the
console script runs), the update check is off and the connectivity agent is never asked to
measure, so nothing leaves the machine.

    python3 bench/cli.py [--runs 31]
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

RATIO_TARGET = 2.5
RATIO_AIM = 1.5

_SRC = Path(__file__).resolve().parents[1] / "src"


def environment(home):
    # Bytecode is cached (in a folder of this run), as it is for an installed package, whose
    # modules pip compiles when it installs them; click's come from its own installation.
    env = dict(os.environ, HOME=home, PYTHONPYCACHEPREFIX=os.path.join(home, "pycache"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env.pop("KAVREN_UPDATE_URL", None)
    # Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
    if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_SRC), env.get("PYTHONPATH")]))
    return env


def wall_time(command, env):
    started = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(command), done.returncode, done.stderr.decode()))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=31)
    runs = parser.parse_args().runs

    with tempfile.TemporaryDirectory() as home:
        env = environment(home)
        command = [sys.executable, "-m", "kavren", "models", "list"]
        baseline = [sys.executable, "-c", "import click"]
        out = subprocess.run(command, env=env, capture_output=True, text=True).stdout
        if out.strip() != "No models configured.":
            sys.exit("unexpected output of %s: %r" % (" ".join(command), out))
        for _ in range(3):  # warm the file and bytecode caches for both
            wall_time(command, env)
            wall_time(baseline, env)
        kavren_times, click_times = [], []
        for _ in range(runs):
            kavren_times.append(wall_time(command, env))
            click_times.append(wall_time(baseline, env))

    kavren_ms = statistics.median(kavren_times) * 1000
    click_ms = statistics.median(click_times) * 1000
    ratio = kavren_ms / click_ms
    print("kavren models list  %.1f ms (median of %d)" % (kavren_ms, runs))
    print("import click        %.1f ms (median of %d)" % (click_ms, runs))
    print("ratio %.2f (target %.1f, aim %.1f)" % (ratio, RATIO_TARGET, RATIO_AIM))
    return 0 if ratio <= RATIO_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
