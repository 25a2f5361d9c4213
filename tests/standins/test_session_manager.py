"""Sessions in SQLite: records, ordering and limits, first runs and files that are not ours."""

import os
import sqlite3
import stat
import threading
from datetime import datetime

import pytest

from kavren.sessions.manager import DEFAULT_TITLE, SessionManager, SessionStoreError


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "data" / "sessions.db")


@pytest.fixture
def sessions(db):
    return SessionManager(db)


def test_the_default_database_lives_in_the_kavren_folder_of_home(_home):
    manager = SessionManager()
    assert manager.db_path == str(_home / ".kavren" / "sessions.db")
    assert manager.list_sessions(10) == []
    assert not (_home / ".kavren").exists()  # reading creates nothing
    manager.create_session(title="first")
    assert os.path.isfile(manager.db_path)


def test_a_first_run_finds_nothing_and_creates_nothing(sessions, db):
    assert sessions.list_sessions(50) == []
    assert sessions.load_session("nope") is None
    assert sessions.delete_session("nope") is False
    with pytest.raises(LookupError, match="No session found with ID: nope"):
        sessions.add_message("nope", "user", "hi")
    assert not os.path.exists(db)


def test_a_session_record_round_trips(sessions, db):
    session_id = sessions.create_session(title="Trip planning", context={"city": "Oslo"})
    assert isinstance(session_id, str) and len(session_id) == 36
    first = sessions.add_message(session_id, "user", "Where should I go?")
    second = sessions.add_message(session_id, "assistant", "Bergen.")
    record = sessions.load_session(session_id)
    assert record["id"] == session_id and record["title"] == "Trip planning"
    assert record["message_count"] == 2 and record["context"] == {"city": "Oslo"}
    assert record["messages"] == [first, second]
    assert [m["role"] for m in record["messages"]] == ["user", "assistant"]
    created = datetime.fromisoformat(record["created_at"])
    updated = datetime.fromisoformat(record["updated_at"])
    assert created <= updated and record["updated_at"] == second["timestamp"]
    for message in record["messages"]:
        datetime.fromisoformat(message["timestamp"])
    assert sqlite3.connect(db).execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert stat.S_IMODE(os.stat(db).st_mode) == 0o600


@pytest.mark.parametrize("title", [None, ""])
def test_untitled_sessions(sessions, title):
    session_id = sessions.create_session(title=title)
    assert sessions.load_session(session_id)["title"] == DEFAULT_TITLE


def test_a_given_identifier_is_used_once(sessions):
    assert sessions.create_session(session_id="chat-1") == "chat-1"
    with pytest.raises(ValueError, match="already exists"):
        sessions.create_session(session_id="chat-1")


def test_listing_is_newest_first_and_limited(sessions):
    ids = [sessions.create_session(title="s%d" % i) for i in range(5)]
    listed = sessions.list_sessions(3)
    assert [s["id"] for s in listed] == ids[::-1][:3]
    assert set(listed[0]) == {"id", "title", "created_at", "updated_at", "message_count"}
    assert [s["id"] for s in sessions.list_sessions(50)] == ids[::-1]


@pytest.mark.parametrize("limit", [0, -1, -100])
def test_a_limit_of_zero_or_below_gives_no_sessions(sessions, limit):
    sessions.create_session(title="there is one")
    assert sessions.list_sessions(limit) == []


@pytest.mark.parametrize("limit", [True, 2.0, "5", None])
def test_the_limit_is_a_whole_number(sessions, limit):
    with pytest.raises(TypeError):
        sessions.list_sessions(limit)


def test_deleting_removes_the_session_and_its_messages(sessions, db):
    keep, drop = sessions.create_session(title="keep"), sessions.create_session(title="drop")
    sessions.add_message(drop, "user", "bye")
    assert sessions.delete_session(drop) is True
    assert sessions.delete_session(drop) is False
    assert sessions.load_session(drop) is None
    assert [s["id"] for s in sessions.list_sessions(10)] == [keep]
    assert sqlite3.connect(db).execute("SELECT COUNT(*) FROM messages").fetchone() == (0,)


def test_queries_take_values_as_parameters(sessions):
    hostile = "x'; DROP TABLE sessions; --"
    session_id = sessions.create_session(title=hostile, session_id=hostile)
    sessions.add_message(session_id, "user", hostile)
    assert sessions.load_session(hostile)["messages"][0]["content"] == hostile
    assert sessions.delete_session("' OR 1=1 --") is False
    assert len(sessions.list_sessions(10)) == 1


def test_managers_on_threads_share_one_database(db):
    session_id = SessionManager(db).create_session(title="shared")
    errors = []

    def talk(n):
        try:
            manager = SessionManager(db)
            for i in range(10):
                manager.add_message(session_id, "user", "%d-%d" % (n, i))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=talk, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert SessionManager(db).load_session(session_id)["message_count"] == 40




@pytest.fixture
def on_statement(monkeypatch):
    """`on_statement(start, hook)`: every connection opened from now on calls `hook(sql)` when it
    starts a statement beginning with `start`, so a test can act at that exact point."""
    connect = sqlite3.connect

    def install(start, hook):
        def traced(*args, **kwargs):
            connection = connect(*args, **kwargs)
            connection.set_trace_callback(lambda sql: sql.lstrip().startswith(start) and hook(sql))
            return connection

        monkeypatch.setattr(sqlite3, "connect", traced)
        return connect

    return install


def test_the_switch_to_wal_waits_for_another_writer(sessions, db, on_statement):
    # While another connection holds the write lock, SQLite refuses the switch at once instead
    # of waiting its busy timeout: the first write must wait for that writer, not fail.
    others, tries = [], []

    def hook(sql):
        tries.append(sql)
        if len(tries) == 1:
            others.append(connect(db, isolation_level=None))
            others[0].execute("BEGIN IMMEDIATE")
        elif len(tries) == 2:
            others[0].execute("ROLLBACK")

    connect = on_statement("PRAGMA journal_mode", hook)
    session_id = sessions.create_session(title="first")
    others[0].close()
    assert len(tries) >= 2
    assert sessions.load_session(session_id)["title"] == "first"
    with connect(db) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)


BAD_FILES = [
    ("text", b"this is a text file, not a database\n", "not a SQLite database"),
    ("yaml", b"models: {}\n", "not a SQLite database"),
]


@pytest.mark.parametrize("content, problem", [c[1:] for c in BAD_FILES],
                         ids=[c[0] for c in BAD_FILES])
def test_a_file_that_is_not_sqlite_is_named_and_kept(sessions, db, content, problem):
    os.makedirs(os.path.dirname(db))
    with open(db, "wb") as stream:
        stream.write(content)
    for operation in (lambda: sessions.list_sessions(5), lambda: sessions.load_session("x"),
                      lambda: sessions.create_session(title="t"),
                      lambda: sessions.delete_session("x")):
        with pytest.raises(SessionStoreError) as caught:
            operation()
        assert isinstance(caught.value, ValueError)
        assert str(caught.value).startswith(db + ": ") and problem in str(caught.value)
    assert open(db, "rb").read() == content


def test_a_truncated_database_is_named_and_kept(sessions, db):
    session_id = sessions.create_session(title="a")
    for _ in range(200):
        sessions.add_message(session_id, "user", "x" * 500)
    # Fold the write-ahead log into the file, then cut the file short.
    sqlite3.connect(db).execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    with open(db, "r+b") as stream:
        stream.truncate(os.path.getsize(db) // 3)
    cut = open(db, "rb").read()
    for operation in (lambda m: m.load_session(session_id), lambda m: m.list_sessions(10),
                      lambda m: m.add_message(session_id, "user", "y"),
                      lambda m: m.delete_session(session_id)):
        with pytest.raises(SessionStoreError) as caught:
            operation(SessionManager(db))
        assert str(caught.value).startswith(db + ": ")
    assert open(db, "rb").read() == cut


def test_a_database_of_someone_else_is_named_and_untouched(sessions, db):
    os.makedirs(os.path.dirname(db))
    other = sqlite3.connect(db)
    other.execute("CREATE TABLE sessions (id INTEGER, name TEXT)")
    other.commit()
    other.close()
    with pytest.raises(SessionStoreError, match="table 'sessions' lacks the columns"):
        sessions.create_session(title="t")
    with pytest.raises(SessionStoreError, match="table 'sessions' lacks the columns"):
        sessions.list_sessions(5)
    columns = [row[1] for row in sqlite3.connect(db).execute("PRAGMA table_info(sessions)")]
    assert columns == ["id", "name"]


def test_an_empty_file_is_an_empty_database(sessions, db):
    os.makedirs(os.path.dirname(db))
    open(db, "wb").close()
    assert sessions.list_sessions(5) == []
    session_id = sessions.create_session(title="t")
    assert sessions.load_session(session_id)["title"] == "t"


def test_an_unreadable_file_raises_its_own_os_error(sessions, db):
    os.makedirs(db)
    with pytest.raises(IsADirectoryError):
        sessions.list_sessions(5)


@pytest.mark.parametrize("call", [
    lambda s: s.create_session(title=5),
    lambda s: s.create_session(context=["not", "a", "dict"]),
    lambda s: s.load_session(None),
    lambda s: s.add_message("id", "user", {"text": "hi"}),
])
def test_wrong_argument_types(sessions, call):
    with pytest.raises(TypeError):
        call(sessions)
