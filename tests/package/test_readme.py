"""The README's example runs as pasted and prints what the README says it prints."""

import re
from pathlib import Path

README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


def block(language):
    """The first fenced block of that language in the README's "Using it" section."""
    section = README.split("## Using it", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```%s\n(.*?)```" % language, section, re.S).group(1)


def test_the_example_runs_as_pasted(run_python):
    child = run_python(block("python"), env={"KAVREN_CONNECTIVITY_ENDPOINTS": None})
    assert child.returncode == 0, child.stderr
    assert child.stdout == block("text")
    assert child.stderr == ""
