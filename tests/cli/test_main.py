"""The `kavren` command: its groups, help and version, exit statuses, interrupts and start-up cost."""

import json
import subprocess
import sys

import pytest

import kavren
from kavren.cli import main as entry
from kavren.cli.commands import agents, models, sessions


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--help"], "Route prompts between a local Ollama model and cloud models."),
        (["--version"], "kavren, version %s" % kavren.__version__),
        (["--help"], "sessions  Manage chat sessions"),
        (["--help"], "models    Manage and interact with AI models"),
        (["--help"], "agents    Manage and interact with Kavren agents"),
    ],
)
def test_the_command_answers_help_and_version(kavren, args, expected):
    result = kavren(*args)
    assert result.exit_code == 0, result.output
    assert expected in result.stdout


@pytest.mark.parametrize(
    "group, command, help_text",
    [
        ("sessions", "list", "List recent chat sessions"),
        ("sessions", "view", "View details of a specific session"),
        ("sessions", "delete", "Delete a specific chat session"),
        ("sessions", "create", "Create a new chat session"),
        ("models", "list", "List all available models"),
        ("models", "hook", "Hook a new AI model to the Kavren client"),
        ("models", "info", "Get information about a specific model"),
        ("agents", "connectivity", "Retrieve current connectivity metrics"),
        ("agents", "resource", "Perform a system resource check"),
    ],
)
def test_each_command_has_its_name_and_help(kavren, group, command, help_text):
    result = kavren(group, command, "--help")
    assert result.exit_code == 0
    assert result.stdout.startswith("Usage: kavren %s %s " % (group, command))
    assert help_text in result.stdout


def test_the_modules_expose_their_groups_and_commands():
    import inspect

    expected = {
        sessions: ("sessions_group", {"list_sessions": "list", "view_session": "view",
                                      "delete_session": "delete", "create_session": "create"}),
        models: ("models_group", {"list_models": "list", "hook_model": "hook", "model_info": "info"}),
        agents: ("agents_group", {"connectivity_metrics": "connectivity", "resource_check": "resource"}),
    }
    for module, (group_name, commands) in expected.items():
        group = getattr(module, group_name)
        assert group.callback.__name__ == group_name
        for attribute, name in commands.items():
            command = getattr(module, attribute)
            assert group.commands[name] is command
            assert command.callback.__name__ == attribute
        assert module.__doc__ and "\n" not in module.__doc__.strip()
    assert [p.name for p in models.hook_model.params] == ["type", "name", "endpoint", "api_key_model"]
    assert models.hook_model.params[3].envvar == "KAVREN_MODEL_API_KEY"
    assert [(p.name, p.default) for p in sessions.list_sessions.params] == [("limit", 50)]
    assert inspect.signature(sessions.delete_session.callback).parameters.keys() == {"session_id"}


def test_commands_hand_a_run_coroutine_function_to_the_module_runner(kavren, client, monkeypatch):
    import asyncio
    import inspect

    handed = []

    def runner(fn):
        handed.append(fn)
        assert inspect.iscoroutinefunction(fn)
        assert inspect.signature(fn).parameters == {}
        return asyncio.run(fn())

    monkeypatch.setattr(sessions, "handle_async_command", runner)
    client.answers["list_sessions"] = []
    assert kavren("sessions", "list", "--limit", "3").exit_code == 0
    assert [fn.__name__ for fn in handed] == ["run_list_sessions"]
    assert handed[0].__qualname__ == "list_sessions.<locals>.run_list_sessions"
    assert client.called("list_sessions") == [((3,), {})]


def test_an_output_helper_replaced_in_the_module_is_obeyed(kavren, client, monkeypatch):
    seen = []
    monkeypatch.setattr(agents, "print_warning", seen.append)
    assert kavren("agents", "connectivity").stdout == ""
    assert seen == ["No connectivity metrics available."]


def run_main(args, capsys):
    with pytest.raises(SystemExit) as ended:
        entry.main(args)
    out, err = capsys.readouterr()
    return ended.value.code, out, err


@pytest.mark.parametrize(
    "args, operation",
    [
        (["sessions", "list"], "list_sessions"),
        (["models", "hook", "--type", "ollama", "--name", "x"], "hook_model"),
        (["agents", "resource"], "get_connectivity_metrics"),
    ],
)
def test_ctrl_c_ends_a_command_with_one_line_and_status_130(client, capsys, args, operation):
    client.answers[operation] = KeyboardInterrupt()
    code, out, err = run_main(args, capsys)
    assert code == 130
    assert err == "Interrupted.\n"
    assert "Traceback" not in out + err


def test_ctrl_c_at_the_confirmation_prompt_is_an_interrupt_too(client, capsys, monkeypatch):
    import click.termui

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(click.termui, "visible_prompt_func", interrupted)
    code, out, err = run_main(["sessions", "delete", "s-1"], capsys)
    assert (code, err.strip().splitlines()[-1]) == (130, "Interrupted.")
    assert client.setups == 0


@pytest.mark.parametrize(
    "args, code, stderr",
    [
        (["--version"], 0, ""),
        (["models", "list"], 0, ""),
        (["sessions", "view", "ghost"], 1, ""),
        (["nothing"], 2, "No such command 'nothing'"),
        (["sessions", "list", "--limit", "x"], 2, "Invalid value for '--limit'"),
    ],
)
def test_main_ends_with_the_commands_status(client, capsys, args, code, stderr):
    ended, out, err = run_main(args, capsys)
    assert ended == code
    assert stderr in err
    if not stderr:
        assert err == ""


def test_a_declined_confirmation_is_clicks_abort(client, capsys, monkeypatch):
    import click.termui

    monkeypatch.setattr(click.termui, "visible_prompt_func", lambda prompt: "n")
    code, out, err = run_main(["sessions", "delete", "s-1"], capsys)
    assert (code, err) == (1, "Aborted!\n")
    assert client.setups == 0


@pytest.mark.parametrize("command", [["-m", "kavren"], ["-m", "kavren.cli.main"]])
def test_the_command_runs_as_a_module(command):
    done = subprocess.run([sys.executable, *command, "--help"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Usage: kavren ")


def loaded_by(args):
    """The modules that `kavren <args>` loaded, run in a fresh interpreter."""
    probe = (
        "import json, sys\n"
        "from kavren.cli import main\n"
        "try:\n"
        "    main.main(%r)\n"
        "except SystemExit:\n"
        "    pass\n"
        "print(json.dumps(sorted(sys.modules)))\n" % (args,)
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return set(json.loads(done.stdout.splitlines()[-1]))


def test_a_command_imports_only_its_own_group():
    loaded = loaded_by(["models", "hook", "--type", "nothing", "--name", "x"])
    assert {m for m in loaded if m.startswith("kavren.cli.commands.")} == {"kavren.cli.commands.models"}


def test_a_command_that_only_reads_loads_no_client_library_it_does_not_use(_home):
    loaded = loaded_by(["models", "list"])
    assert loaded.isdisjoint({"aiohttp", "anthropic", "psutil", "yaml", "tiktoken"})
    assert "kavren.client" in loaded
