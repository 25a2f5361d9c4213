"""Importing the compiled policy module costs no more than the standard modules it stands beside.

Each import is timed inside a fresh interpreter, in the processor time of that interpreter, so
neither start-up nor other work on the machine enters the figure; the fastest of several runs
is compared, and a batch that loses is measured again before the test fails, since a busy
machine only ever makes a run slower.
"""

import os
import subprocess
import sys
from pathlib import Path

from kavren.agents.resource_monitor import policies

RUNS = 7
BATCHES = 3
ALLOWED_EXTRA_SECONDS = 0.010

# The parent packages are Python stand-ins whose own imports are not this module's cost, so
# they are replaced by empty packages that only say where their submodules live.
_TIMED_IMPORT = """
import sys, time, types
for name, path in {parents!r}:
    package = types.ModuleType(name)
    package.__path__ = [path]
    sys.modules[name] = package
start = time.process_time()
{statement}
print(time.process_time() - start)
"""


def _parents():
    folder = Path(policies.__file__).parent
    names = ["kavren", "kavren.agents", "kavren.agents.resource_monitor"]
    folders = [folder.parents[1], folder.parent, folder]
    return [(name, str(path)) for name, path in zip(names, folders)]


def _run(code):
    # the child imports the same kavren tree as this process
    tree = str(Path(policies.__file__).parents[3])
    path = os.pathsep.join(filter(None, [tree, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)


def _time_import(statement, parents):
    out = _run(_TIMED_IMPORT.format(parents=parents, statement=statement))
    return float(out.stdout.strip().splitlines()[-1])


def test_policy_module_imports_about_as_fast_as_dataclasses_and_enum():
    parents = _parents()
    for _ in range(BATCHES):
        module_times, baseline_times = [], []
        for _ in range(RUNS):
            module_times.append(_time_import("import kavren.agents.resource_monitor.policies", parents))
            baseline_times.append(_time_import("import dataclasses, enum", []))
        module_cost, baseline_cost = min(module_times), min(baseline_times)
        if module_cost - baseline_cost < ALLOWED_EXTRA_SECONDS:
            return
    raise AssertionError(
        "policies import %.1f ms, dataclasses + enum %.1f ms" % (module_cost * 1e3, baseline_cost * 1e3)
    )


def test_the_timed_import_loads_the_compiled_module_itself():
    parents = _parents()
    code = _TIMED_IMPORT.format(
        parents=parents,
        statement="import kavren.agents.resource_monitor.policies as m; print(m.__file__)",
    )
    out = _run(code)
    assert Path(out.stdout.splitlines()[0]).resolve() == Path(policies.__file__).resolve()
