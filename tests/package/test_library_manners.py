"""What a library owes the program that imports it: quiet logging and modules that say what they are."""

import importlib
import logging
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

FAILING_RUN = """
import asyncio, logging, sys
from kavren.core.execution import ExecutionManager
from kavren.models.base import BaseModel, ModelType

class Down(BaseModel):
    async def generate(self, prompt, **parameters):
        raise ConnectionError("backend down")

if sys.argv[1:] == ["configured"]:
    logging.basicConfig(format="%(levelname)s %(name)s %(message)s")
manager = ExecutionManager()
manager.register_model(Down(ModelType.OLLAMA, "down"))
print(asyncio.run(manager.execute("hi"))["error"])
"""


@pytest.mark.parametrize("configured", [False, True])
def test_an_unconfigured_program_hears_nothing_from_kavren(run_python, configured):
    child = run_python(FAILING_RUN, argv=["configured"] if configured else [])
    assert child.returncode == 0, child.stderr
    assert child.stdout == "backend down\n"
    if configured:
        assert "ERROR kavren.core.execution Execution error: backend down" in child.stderr
    else:
        assert child.stderr == ""


async def test_records_still_reach_the_programs_handlers(caplog):
    from kavren.core.execution import ExecutionManager
    from kavren.models.base import BaseModel, ModelType

    class Down(BaseModel):
        async def generate(self, prompt, **parameters):
            raise ConnectionError("backend down")

    top = logging.getLogger("kavren")
    assert [type(handler) for handler in top.handlers] == [logging.NullHandler]
    manager = ExecutionManager()
    manager.register_model(Down(ModelType.OLLAMA, "down"))
    with caplog.at_level(logging.ERROR):
        await manager.execute("hi")
    assert ("kavren.core.execution", logging.ERROR, "Execution error: backend down") in caplog.record_tuples


def compiled_modules():
    """The compiled modules whose sources this checkout holds."""
    listed = re.search(r"set\(KAVREN_MODULES(.*?)\)", (ROOT / "CMakeLists.txt").read_text(), re.S).group(1).split()
    return [name for name in listed if (ROOT / "src" / (name.replace(".", "/") + ".cpp")).is_file()]


@pytest.mark.parametrize("name", compiled_modules())
def test_each_compiled_module_says_in_one_line_what_it_is(name):
    doc = importlib.import_module(name).__doc__
    assert doc and doc.strip() == doc and "\n" not in doc
