"""The "sessions" group through click's runner, with a fake client in place of setup_client."""

import sys

import pytest

from cli_doubles import BAR, BLUE, BRIGHT, CYAN, GREEN, RESET, YELLOW, error_line, visible

RECORD = {"id": "s-1", "title": "Trip", "created_at": "2024-05-01T09:30:15.123456+02:00", "message_count": 3}


def test_list_shows_a_table_of_the_sessions(kavren, client):
    client.answers["list_sessions"] = [RECORD, dict(RECORD, id="s-22", title="Longer title", message_count=12)]
    result = kavren("sessions", "list")
    assert result.exit_code == 0
    assert result.stderr == ""
    assert result.stdout.split("\n") == [
        "",
        BLUE + BRIGHT + "Recent Chat Sessions" + RESET,
        CYAN + "Session ID | Title        | Created          | Messages" + RESET,
        "-" * 55,
        "s-1        | Trip         | 2024-05-01 09:30 | 3       ",
        "s-22       | Longer title | 2024-05-01 09:30 | 12      ",
        "",
    ]
    assert client.called("list_sessions") == [((50,), {})]


@pytest.mark.parametrize("empty", [[], None])
def test_list_without_sessions_warns_and_succeeds(kavren, client, empty):
    client.answers["list_sessions"] = empty
    result = kavren("sessions", "list")
    assert (result.exit_code, result.stdout) == (0, YELLOW + "No sessions found." + RESET + "\n")


@pytest.mark.parametrize("limit", ["0", "-3", "7"])
def test_list_passes_the_limit_unchanged(kavren, client, limit):
    kavren("sessions", "list", "--limit", limit)
    assert client.called("list_sessions") == [((int(limit),), {})]


def test_list_refuses_a_limit_that_is_not_a_whole_number(kavren, client):
    result = kavren("sessions", "list", "--limit", "ten")
    assert result.exit_code == 2
    assert "Invalid value for '--limit'" in result.stderr
    assert client.setups == 0


BAD_RECORDS = [
    (dict(RECORD, created_at="2024-05-01 at noon"), "Invalid isoformat string: '2024-05-01 at noon'"),
    ({k: v for k, v in RECORD.items() if k != "message_count"}, "'message_count'"),
    ({k: v for k, v in RECORD.items() if k != "created_at"}, "'created_at'"),
    (dict(RECORD, created_at=20240501), "fromisoformat: argument must be str"),
]
if sys.version_info < (3, 11):  # later interpreters also read a final Z
    BAD_RECORDS.append((dict(RECORD, created_at="2024-05-01T09:30:00Z"), "Invalid isoformat string: '2024-05-01T09:30:00Z'"))


@pytest.mark.parametrize("bad, message", BAD_RECORDS)
def test_one_bad_record_leaves_only_the_error_line(kavren, client, bad, message):
    client.answers["list_sessions"] = [RECORD, bad]
    result = kavren("sessions", "list")
    assert result.stdout == error_line("Error listing sessions: " + message)
    assert result.exit_code == 1
    assert result.stderr == ""


OVERVIEW = {"id": "s-1", "title": "Trip", "created_at": "yesterday", "updated_at": "2024-05-02T10:00:00"}


def test_view_shows_the_overview_and_the_conversation(kavren, client):
    client.answers["load_session"] = dict(
        OVERVIEW,
        messages=[
            {"role": "USER", "timestamp": "2024-05-01T09:30:15.500", "content": "Hi"},
            {"role": "assistant", "timestamp": "2024-05-01T09:31:00+02:00", "content": 42},
            {"role": "system", "timestamp": "2024-05-01", "content": None},
        ],
    )
    result = kavren("sessions", "view", "s-1")
    assert result.exit_code == 0
    lines = result.stdout.split("\n")
    assert [visible(line) for line in lines[1:7]] == [
        "┌─Session Overview──────────────────┐",
        "│ Session ID: s-1                   │",
        "│ Title: Trip                       │",
        "│ Created: yesterday                │",
        "│ Last Updated: 2024-05-02T10:00:00 │",
        "└───────────────────────────────────┘",
    ]
    assert lines[7:] == [
        "",
        BLUE + BRIGHT + "Conversation:" + RESET,
        GREEN + "User (2024-05-01 09:30:15):" + RESET + " Hi",
        BLUE + "Assistant (2024-05-01 09:31:00):" + RESET + " 42",
        BLUE + "System (2024-05-01 00:00:00):" + RESET + " None",
        "",
    ]
    assert client.called("load_session") == [(("s-1",), {})]


def test_view_of_a_record_without_messages_ends_after_the_header(kavren, client):
    client.answers["load_session"] = dict(OVERVIEW)
    result = kavren("sessions", "view", "s-1")
    assert result.exit_code == 0
    assert result.stdout.endswith(BAR + "\n" + BLUE + BRIGHT + "└" + "─" * 35 + "┘" + RESET + "\n\n"
                                  + BLUE + BRIGHT + "Conversation:" + RESET + "\n")


@pytest.mark.parametrize("answer", [None, {}])
def test_view_of_an_unknown_session_warns_and_fails(kavren, client, answer):
    client.answers["load_session"] = answer
    result = kavren("sessions", "view", "nope")
    assert result.stdout == YELLOW + "No session found with ID: nope" + RESET + "\n"
    assert (result.exit_code, result.stderr) == (1, "")


@pytest.mark.parametrize("missing", ["id", "title", "created_at", "updated_at"])
def test_view_of_a_record_missing_a_key_writes_no_panel(kavren, client, missing):
    client.answers["load_session"] = {k: v for k, v in OVERVIEW.items() if k != missing}
    result = kavren("sessions", "view", "s-1")
    assert result.stdout == error_line("Error viewing session: '%s'" % missing)
    assert result.exit_code == 1


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"role": "user", "timestamp": "soon", "content": "x"}, "Invalid isoformat string: 'soon'"),
        ({"role": 7, "timestamp": "2024-05-01", "content": "x"}, "'int' object has no attribute 'capitalize'"),
        ({"role": "user", "content": "x"}, "'timestamp'"),
    ],
)
def test_a_bad_message_keeps_the_earlier_lines(kavren, client, bad, message):
    good = {"role": "user", "timestamp": "2024-05-01T08:00:00", "content": "first"}
    client.answers["load_session"] = dict(OVERVIEW, messages=[good, bad])
    result = kavren("sessions", "view", "s-1")
    assert result.stdout.endswith(
        GREEN + "User (2024-05-01 08:00:00):" + RESET + " first\n" + error_line("Error viewing session: " + message)
    )
    assert result.exit_code == 1


def test_view_of_a_record_that_is_not_a_mapping_fails(kavren, client):
    client.answers["load_session"] = ["not", "a", "record"]
    result = kavren("sessions", "view", "s-1")
    assert result.stdout == error_line("Error viewing session: list indices must be integers or slices, not str")


@pytest.mark.parametrize("how", [["--yes"], []])
def test_delete_confirmed_deletes(kavren, client, how):
    result = kavren("sessions", "delete", "s-1", *how, input="y\n")
    assert result.stdout.endswith(GREEN + "Session s-1 deleted successfully." + RESET + "\n")
    assert result.exit_code == 0
    assert client.called("delete_session") == [(("s-1",), {})]


def test_delete_asks_first_and_a_no_runs_nothing(kavren, client):
    result = kavren("sessions", "delete", "s-1", input="n\n")
    assert "Are you sure you want to delete this session? [y/N]: " in result.stdout
    assert result.exit_code == 1
    assert client.setups == 0


@pytest.mark.parametrize("answer", [False, None, 0])
def test_delete_that_removes_nothing_warns_and_fails(kavren, client, answer):
    client.answers["delete_session"] = answer
    result = kavren("sessions", "delete", "gone", "--yes")
    assert result.stdout == YELLOW + "Could not delete session gone." + RESET + "\n"
    assert (result.exit_code, result.stderr) == (1, "")


@pytest.mark.parametrize(
    "args, title, shown",
    [([], None, "Untitled Session"), (["--title", ""], "", "Untitled Session"), (["--title", "Plans"], "Plans", "Plans")],
)
def test_create_passes_the_title_and_shows_it(kavren, client, args, title, shown):
    result = kavren("sessions", "create", *args)
    assert client.called("create_session") == [((), {"title": title})]
    assert result.stdout == (GREEN + "New session created: new-session" + RESET + "\n"
                             + CYAN + "Title: " + shown + RESET + "\n")
    assert result.exit_code == 0


def test_create_shows_whatever_identifier_comes_back(kavren, client):
    client.answers["create_session"] = None
    assert kavren("sessions", "create").stdout.startswith(GREEN + "New session created: None" + RESET)


@pytest.mark.parametrize(
    "args, operation, prefix",
    [
        (["list"], "list_sessions", "Error listing sessions: "),
        (["view", "s-1"], "load_session", "Error viewing session: "),
        (["delete", "s-1", "--yes"], "delete_session", "Error deleting session: "),
        (["create"], "create_session", "Error creating session: "),
    ],
)
def test_every_error_ends_in_the_prefixed_line(kavren, client, args, operation, prefix):
    client.setup_error = OSError("config.yaml is unreadable")
    result = kavren("sessions", *args)
    assert result.stdout == error_line(prefix + "config.yaml is unreadable")
    assert (result.exit_code, result.stderr) == (1, "")
    assert client.called(operation) == []

    client.setup_error = None
    client.answers[operation] = RuntimeError("database is locked")
    result = kavren("sessions", *args)
    assert result.stdout == error_line(prefix + "database is locked")
    assert result.exit_code == 1


def test_view_and_delete_need_a_session_id(kavren, client):
    for command in ("view", "delete"):
        result = kavren("sessions", command)
        assert result.exit_code == 2
        assert "Missing argument 'SESSION_ID'" in result.stderr
    assert client.setups == 0
