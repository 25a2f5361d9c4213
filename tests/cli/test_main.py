import subprocess
import sys

import pytest
from click.testing import CliRunner

import kavren
from kavren.cli import main as entry


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--help"], "Route prompts between a local Ollama model and cloud models."),
        (["--version"], "kavren, version %s" % kavren.__version__),
    ],
)
def test_the_command_answers_help_and_version(args, expected):
    entry._attach_groups()
    result = CliRunner().invoke(entry.cli, args)
    assert result.exit_code == 0, result.output
    assert expected in result.output


def test_a_group_whose_own_import_fails_is_not_hidden(monkeypatch):
    def broken(name):
        raise ModuleNotFoundError("No module named 'yaml_missing'", name="yaml_missing")

    monkeypatch.setattr(entry.importlib, "import_module", broken)
    with pytest.raises(ModuleNotFoundError):
        entry._attach_groups()


def test_the_entry_point_runs_as_a_module():
    done = subprocess.run([sys.executable, "-m", "kavren.cli.main", "--help"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "Usage:" in done.stdout
