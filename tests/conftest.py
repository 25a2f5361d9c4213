import importlib.util
import os
import sys
import sysconfig
from pathlib import Path

import pytest

_ROOT = Path(__file__).resolve().parents[1]

# A development build links the compiled modules beside their sources (scripts/dev-build); with
# no installed copy to test (an uninstall may leave a bare namespace directory behind), test that
# tree.
_SRC = _ROOT / "src"
_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
_INSTALLED = importlib.util.find_spec("kavren")
if (_INSTALLED is None or _INSTALLED.origin is None) and any((_SRC / "kavren").rglob("*" + _SUFFIX)):
    sys.path.insert(0, str(_SRC))
    # ...and in the interpreters that tests start.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_SRC), os.environ.get("PYTHONPATH")]))

# The "cl100k_base" encoding is kept beside the checkout so that tiktoken never downloads it.
_TIKTOKEN_CACHE = _ROOT.parent / "shared" / "data" / "tiktoken"
if _TIKTOKEN_CACHE.is_dir():
    os.environ["TIKTOKEN_CACHE_DIR"] = str(_TIKTOKEN_CACHE)


# Exhaustive sweeps and leak checks are marked slow: CI runs them once, in one pass.
def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", help="also run the tests marked slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--slow") or "slow" in (config.getoption("markexpr") or ""):
        return
    skip = pytest.mark.skip(reason="slow: run with --slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)
