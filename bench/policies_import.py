"""What importing the compiled policy module costs beside the standard modules it stands in for.

Each import is timed inside a fresh interpreter, in the processor time of that interpreter, so
neither start-up nor other work on the machine enters the figure; the fastest of several runs of
each is compared, in the same run. Exits with status 1 when the module costs more than the target
above `import dataclasses, enum`.

    python3 bench/policies_import.py [--runs 7]
"""

import argparse
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

# Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
_SRC = Path(__file__).resolve().parents[1] / "src"
if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
    sys.path.insert(0, str(_SRC))

from kavren.agents.resource_monitor import policies  # noqa: E402

EXTRA_TARGET_SECONDS = 0.010
MODULE = "kavren.agents.resource_monitor.policies"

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
    return out.stdout.strip().splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    parents = _parents()
    # The timed child must load the compiled module itself, not some other copy.
    loaded = _time_import("import %s as m; print(m.__file__)" % MODULE, parents)[0]
    if Path(loaded).resolve() != Path(policies.__file__).resolve():
        sys.exit("the timed import loaded %s instead of %s" % (loaded, policies.__file__))
    module = min(float(_time_import("import " + MODULE, parents)[-1]) for _ in range(args.runs))
    baseline = min(float(_time_import("import dataclasses, enum", [])[-1]) for _ in range(args.runs))
    extra = module - baseline
    print("policies import %.2f ms, dataclasses + enum %.2f ms: ratio %.2f, extra %.2f ms (target < %.0f ms)"
          % (module * 1e3, baseline * 1e3, module / baseline, extra * 1e3, EXTRA_TARGET_SECONDS * 1e3))
    sys.exit(0 if extra < EXTRA_TARGET_SECONDS else 1)


if __name__ == "__main__":
    main()
