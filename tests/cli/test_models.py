"""The "models" group through click's runner, with a fake client in place of setup_client."""

import pytest

from cli_doubles import BAR, BLUE, BRIGHT, CYAN, GREEN, RED, RESET, YELLOW, error_line, visible
from kavren.models.base import ModelType


def test_list_shows_each_type_with_its_names(kavren, client):
    client.answers["list_models"] = {ModelType.OLLAMA: ["llama2", "mistral"], "openai": (), "claude": ["c"]}
    result = kavren("models", "list")
    assert result.exit_code == 0
    assert result.stdout.split("\n") == [
        "",
        BLUE + BRIGHT + "Configured Models" + RESET,
        CYAN + "Model Type       | Model Names    " + RESET,
        "-" * 34,
        "ModelType.OLLAMA | llama2, mistral",
        "openai           |                ",
        "claude           | c              ",
        "",
    ]
    assert client.called("list_models") == [((), {})]


@pytest.mark.parametrize("empty", [{}, None])
def test_list_without_models_warns_and_succeeds(kavren, client, empty):
    client.answers["list_models"] = empty
    result = kavren("models", "list")
    assert (result.exit_code, result.stdout) == (0, YELLOW + "No models configured." + RESET + "\n")


def test_list_of_names_that_are_not_texts_fails(kavren, client):
    client.answers["list_models"] = {"ollama": [1]}
    result = kavren("models", "list")
    assert result.stdout == error_line("Error listing models: sequence item 0: expected str instance, int found")
    assert result.exit_code == 1


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--type", "ollama", "--name", "llama2", "--endpoint", "http://127.0.0.1:1"],
         {"model_type": ModelType.OLLAMA, "model_name": "llama2", "endpoint": "http://127.0.0.1:1"}),
        (["--type", "Claude", "--name", "c3", "--api-key-model", "sk-ant-x"],
         {"model_type": ModelType.CLAUDE, "model_name": "c3", "api_key": "sk-ant-x"}),
        (["--type", "CLAUDE", "--name", "c3", "--endpoint", "", "--api-key-model", ""],
         {"model_type": ModelType.CLAUDE, "model_name": "c3"}),
        (["--type", "OpenAI", "--name", "gpt-4"], {"model_type": ModelType.OPENAI, "model_name": "gpt-4"}),
    ],
)
def test_hook_passes_exactly_the_hook_parameters(kavren, client, args, expected):
    result = kavren("models", "hook", *args, env={"KAVREN_MODEL_API_KEY": None})
    assert client.called("hook_model") == [((), expected)]
    assert [type(v) for v in client.called("hook_model")[0][1].values()] == [type(v) for v in expected.values()]
    name = args[args.index("--name") + 1]
    assert result.stdout == GREEN + "Model " + name + " successfully hooked!" + RESET + "\n"
    assert result.exit_code == 0


def test_hook_reads_the_key_from_the_environment(kavren, client):
    kavren("models", "hook", "--type", "claude", "--name", "c3", env={"KAVREN_MODEL_API_KEY": "sk-ant-env"})
    assert client.called("hook_model")[0][1]["api_key"] == "sk-ant-env"


@pytest.mark.parametrize("typed", ["custom", "Custom", "llama"])
def test_hook_refuses_an_unsupported_type_before_any_set_up(kavren, client, typed):
    result = kavren("models", "hook", "--type", typed, "--name", "x")
    assert result.stdout == error_line("Invalid model type: " + typed) + "Supported types: ollama, openai, claude\n"
    assert (result.exit_code, result.stderr) == (1, "")
    assert client.setups == 0


@pytest.mark.parametrize("answer", [False, None])
def test_hook_that_fails_says_so_and_fails(kavren, client, answer):
    client.answers["hook_model"] = answer
    result = kavren("models", "hook", "--type", "ollama", "--name", "llama2")
    assert result.stdout == error_line("Failed to hook model llama2")
    assert (result.exit_code, result.stderr) == (1, "")


@pytest.mark.parametrize("missing", [["--type", "ollama"], ["--name", "x"]])
@pytest.mark.parametrize("command", ["hook", "info"])
def test_a_missing_required_option_is_clicks_usage_error(kavren, client, command, missing):
    result = kavren("models", command, *missing)
    assert result.exit_code == 2
    assert "Missing option" in result.stderr
    assert client.setups == 0


@pytest.mark.parametrize("without_file", [False, True], ids=["module with a file", "module without a file"])
def test_hook_reports_a_model_type_that_cannot_be_imported(kavren, client, monkeypatch, without_file):
    import kavren.models.base as base

    location = base.__file__
    monkeypatch.delattr(base, "ModelType")
    if without_file:
        monkeypatch.delattr(base, "__file__")
        location = "unknown location"
    result = kavren("models", "hook", "--type", "ollama", "--name", "x")
    # The text of the import statement's own error, which says where the module came from.
    assert result.stdout == error_line("Model hook error: cannot import name 'ModelType' from 'kavren.models.base' (%s)"
                                       % location)
    assert (result.exit_code, client.setups) == (1, 0)


def test_hook_takes_a_model_type_submodule_as_the_import_statement_does(kavren, client, monkeypatch):
    import sys

    import kavren.models.base as base

    monkeypatch.delattr(base, "ModelType")
    monkeypatch.setitem(sys.modules, "kavren.models.base.ModelType", ModelType)
    assert kavren("models", "hook", "--type", "ollama", "--name", "x").exit_code == 0
    assert client.called("hook_model") == [((), {"model_type": ModelType.OLLAMA, "model_name": "x"})]


def panel_lines(stdout):
    return [visible(line) for line in stdout.split("\n")[1:-1]]


def test_info_shows_the_stored_configuration(kavren, client):
    client.answers["get_model"] = {"type": "ollama", "name": "llama2", "endpoint": "http://127.0.0.1:11434",
                                   "api_key": True}
    result = kavren("models", "info", "--type", "OLLAMA", "--name", "llama2")
    assert client.called("get_model") == [(("OLLAMA", "llama2"), {})]
    lines = result.stdout.split("\n")
    assert [visible(line) for line in lines[1:5]] + [lines[5], visible(lines[6])] == [
        "┌─Model Configuration──────────────┐",
        "│ Type: ollama                     │",
        "│ Name: llama2                     │",
        "│ Endpoint: http://127.0.0.1:11434 │",
        BAR + " API Key: " + GREEN + "Configured" + RESET + "    " + " " + BAR,
        "└──────────────────────────────────┘",
    ]
    assert result.exit_code == 0


@pytest.mark.parametrize(
    "stored, endpoint_line, status",
    [
        ({"type": "claude", "name": "c3"}, "Endpoint: N/A", YELLOW + "Not Set" + RESET),
        ({"type": "claude", "name": "c3", "endpoint": None, "api_key": ""}, "Endpoint: None", YELLOW + "Not Set" + RESET),
        ({"type": "claude", "name": "c3", "api_key": "set"}, "Endpoint: N/A", GREEN + "Configured" + RESET),
    ],
)
def test_info_endpoint_and_key_status(kavren, client, stored, endpoint_line, status):
    client.answers["get_model"] = stored
    result = kavren("models", "info", "--type", "claude", "--name", "c3")
    lines = result.stdout.split("\n")
    assert visible(lines[4]).startswith("│ " + endpoint_line + " ")
    assert lines[5].startswith(BAR + " API Key: " + status + " ")
    # The colour codes count: the line is nine characters longer than it shows.
    assert len(visible(lines[5])) == len(visible(lines[1])) - 9


def test_info_of_an_unknown_model_warns_and_fails(kavren, client):
    result = kavren("models", "info", "--type", "Ollama", "--name", "ghost")
    assert result.stdout == YELLOW + "No configuration found for model ghost of type Ollama" + RESET + "\n"
    assert (result.exit_code, result.stderr) == (1, "")


@pytest.mark.parametrize("missing", ["type", "name"])
def test_info_of_a_configuration_missing_a_key_writes_no_panel(kavren, client, missing):
    client.answers["get_model"] = {k: v for k, v in {"type": "t", "name": "n"}.items() if k != missing}
    result = kavren("models", "info", "--type", "t", "--name", "n")
    assert result.stdout == error_line("Error retrieving model info: '%s'" % missing)
    assert result.exit_code == 1


@pytest.mark.parametrize(
    "args, operation, prefix",
    [
        (["list"], "list_models", "Error listing models: "),
        (["hook", "--type", "ollama", "--name", "x"], "hook_model", "Model hook error: "),
        (["info", "--type", "ollama", "--name", "x"], "get_model", "Error retrieving model info: "),
    ],
)
def test_every_error_ends_in_the_prefixed_line(kavren, client, args, operation, prefix):
    client.setup_error = ValueError("/home/u/.kavren/config.yaml: not YAML")
    result = kavren("models", *args)
    assert result.stdout == error_line(prefix + "/home/u/.kavren/config.yaml: not YAML")
    assert (result.exit_code, result.stderr) == (1, "")
    assert client.called(operation) == []

    client.setup_error = None
    client.answers[operation] = RuntimeError("factory failed")
    assert kavren("models", *args).stdout == error_line(prefix + "factory failed")
