"""A user's whole road through the `kavren` script, on the real client, with HOME in a temporary
folder and every server on 127.0.0.1."""

import re
from urllib.parse import urlsplit

import pytest

from cli_terminal import on_pipes, user_env


@pytest.fixture
def env(_home, ollama_api):
    # The connectivity agent probes the fake Ollama's port: a loopback endpoint that accepts.
    port = urlsplit(ollama_api.url).port
    return user_env(_home, KAVREN_CONNECTIVITY_ENDPOINTS="127.0.0.1:%d" % port)


async def kavren(env, *args, status=0):
    code, out, err = await on_pipes(args, env)
    assert (code, err) == (status, ""), out + err
    assert "\x1b" not in out  # on a pipe colorama strips the codes
    return out


async def test_the_whole_road(env, ollama_api, _home):
    out = await kavren(env, "models", "hook", "--type", "ollama", "--name", "llama2", "--endpoint", ollama_api.url)
    assert out == "Model llama2 successfully hooked!\n"
    assert "/api/tags" in ollama_api.paths

    # Later commands build the stored model again without asking the server anything.
    asked = len(ollama_api.paths)
    out = await kavren(env, "models", "list")
    assert out.split("\n")[1:] == ["Configured Models", "Model Type | Model Names", "-" * 24,
                                   "ollama     | llama2     ", ""]
    out = await kavren(env, "models", "info", "--type", "ollama", "--name", "llama2")
    assert "│ Endpoint: %s │" % ollama_api.url in out
    assert "│ API Key: Not Set " in out

    out = await kavren(env, "sessions", "create", "--title", "Trip to Lisbon")
    session_id = re.fullmatch(r"New session created: (\S+)\nTitle: Trip to Lisbon\n", out).group(1)
    out = await kavren(env, "sessions", "list")
    assert re.search(r"^%s \| Trip to Lisbon \| \d{4}-\d\d-\d\d \d\d:\d\d \| 0 +$" % session_id, out, re.M)
    out = await kavren(env, "sessions", "view", session_id)
    assert "│ Session ID: %s" % session_id in out
    assert out.endswith("\nConversation:\n")
    out = await kavren(env, "sessions", "delete", session_id, "--yes")
    assert out == "Session %s deleted successfully.\n" % session_id
    out = await kavren(env, "sessions", "view", session_id, status=1)
    assert out == "No session found with ID: %s\n" % session_id

    out = await kavren(env, "agents", "connectivity")
    assert "connection_type | loopback" in out
    assert re.search(r"^latency +\| \d+(\.\d+)? *$", out, re.M)
    out = await kavren(env, "agents", "resource")
    assert "│ Connection Type: loopback" in out and "│ Packet Loss: 0.0%" in out
    assert ollama_api.paths[asked:] == []


async def test_a_model_the_server_does_not_serve_is_not_hooked(env, ollama_api, _home):
    out = await kavren(env, "models", "hook", "--type", "ollama", "--name", "phi3", "--endpoint", ollama_api.url,
                       status=1)
    assert out == "Failed to hook model phi3\n"
    assert await kavren(env, "models", "list") == "No models configured.\n"


@pytest.mark.parametrize(
    "file, text, args, prefix",
    [
        ("config.yaml", "models: [not, a, mapping]\n", ["models", "list"], "Error listing models: "),
        ("config.yaml", "models: {ollama: \n  - [\n", ["sessions", "list"], "Error listing sessions: "),
        ("sessions.db", "this is not SQLite\n", ["sessions", "list"], "Error listing sessions: "),
    ],
)
async def test_a_corrupt_file_gives_the_commands_line_naming_it(env, _home, file, text, args, prefix):
    folder = _home / ".kavren"
    folder.mkdir()
    (folder / file).write_text(text)
    out = await kavren(env, *args, status=1)
    assert out.startswith(prefix + str(folder / file) + ": ")
    assert out.count("\n") == 1
    assert (folder / file).read_text() == text
