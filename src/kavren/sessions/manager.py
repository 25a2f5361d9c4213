"""Chat sessions and their messages in a SQLite database.

The database is "sessions.db" in the folder ".kavren" of the user's home unless a path is
given. Each operation opens its own connection and closes it again, so the manager may be used
from worker threads (the public client runs these calls off its event loop). Times are stored
and returned as ISO 8601 texts in UTC, which `datetime.fromisoformat` reads.

A database that does not exist yet is a first run: reading finds no sessions and the first
write creates it (in WAL mode). A file that is not a SQLite database, or one whose tables are
not this manager's, raises `SessionStoreError` (a ValueError) naming the file; it is never
replaced or emptied.
"""

import json
import os
import sqlite3
import time
import uuid
from datetime import datetime, timezone

from kavren._errors import StoredFileError

__all__ = ["SessionManager", "SessionStoreError", "DEFAULT_TITLE"]

DEFAULT_TITLE = "Untitled Session"

_HEADER = b"SQLite format 3\x00"

_BUSY_TIMEOUT = 10.0  # seconds a connection waits for another one's lock

_SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    context TEXT
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, id);
"""

# The columns each table must have for the queries below to mean what they say.
_COLUMNS = {
    "sessions": {"id", "title", "created_at", "updated_at", "context"},
    "messages": {"id", "session_id", "role", "content", "timestamp"},
}

_SUMMARY = (
    "SELECT s.id, s.title, s.created_at, s.updated_at,"
    " (SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id)"
    " FROM sessions s"
)


class SessionStoreError(StoredFileError):
    """The sessions database exists but cannot be used as one."""


def _now():
    return datetime.now(timezone.utc).isoformat()


def _check_text(name, value, optional=False):
    if value is None and optional:
        return
    if not isinstance(value, str):
        raise TypeError("%s must be text%s, not %s"
                        % (name, " or None" if optional else "", type(value).__name__))


def default_path():
    return os.path.join(os.path.expanduser("~"), ".kavren", "sessions.db")


def _use_wal(connection):
    """Switch a new database to WAL, which lets a reader list sessions while another client
    writes; the mode is kept in the file, so setting it when the tables are made is enough.

    While another connection holds the write lock (another first writer, in this process or
    another one), SQLite refuses the switch at once ("database is locked") instead of waiting
    its busy timeout, so the switch is tried again until that timeout has passed.
    """
    deadline = time.monotonic() + _BUSY_TIMEOUT
    pause = 0.001
    while True:
        try:
            connection.execute("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


class SessionManager:
    """Creates, lists, loads and deletes chat sessions and records their messages."""

    def __init__(self, db_path=None):
        path = default_path() if db_path is None else os.fspath(db_path)
        if not isinstance(path, str) or not path:
            raise ValueError("db_path must be a non-empty path, not %r" % (db_path,))
        self.db_path = path
        self._checked = False

    def __repr__(self):
        return "SessionManager(%r)" % self.db_path

    # Connections

    def _exists(self):
        """Whether the database file exists and is a SQLite file (an empty file counts: SQLite
        treats it as an empty database). Reading the header first turns an unreadable file
        into its own OSError and a foreign file into a clear error, instead of SQLite's
        "unable to open database file" or "file is not a database"."""
        try:
            with open(self.db_path, "rb") as stream:
                header = stream.read(len(_HEADER))
        except FileNotFoundError:
            return False
        if header and header != _HEADER:
            raise SessionStoreError(self.db_path, "not a SQLite database")
        return True

    def _connect(self, create):
        """An open connection, or None when there is no database and `create` is false."""
        if not self._exists():
            if not create:
                return None
            folder = os.path.dirname(self.db_path)
            if folder:
                os.makedirs(folder, mode=0o700, exist_ok=True)
            # Chats are private: the file is made owner-only before SQLite writes to it, and
            # SQLite gives its journal files the same permissions.
            try:
                os.close(os.open(self.db_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            except FileExistsError:
                pass
        try:
            connection = sqlite3.connect(self.db_path, timeout=_BUSY_TIMEOUT)
        except sqlite3.Error as error:
            raise SessionStoreError(self.db_path, "cannot open the database (%s)" % error) from None
        try:
            connection.execute("PRAGMA foreign_keys = ON")
            if create or not self._checked:
                self._prepare(connection, create)
        except BaseException:
            connection.close()
            raise
        return connection

    def _prepare(self, connection, create):
        try:
            tables = {name for (name,) in connection.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}
            for table, wanted in _COLUMNS.items():
                if table not in tables:
                    continue
                have = {row[1] for row in connection.execute(
                    "SELECT * FROM pragma_table_info(?)", (table,))}
                missing = wanted - have
                if missing:
                    raise SessionStoreError(
                        self.db_path, "table '%s' lacks the columns %s; not a sessions database"
                        % (table, ", ".join(sorted(missing))))
            if create and not _COLUMNS.keys() <= tables:
                _use_wal(connection)
                connection.executescript(_SCHEMA)
        except sqlite3.DatabaseError as error:
            raise SessionStoreError(self.db_path, "unreadable database (%s)" % error) from None
        self._checked = True

    def _run(self, create, work):
        """Run `work(connection)` in one transaction; None without touching anything when there
        is no database yet and the work only reads."""
        connection = self._connect(create)
        if connection is None:
            return None
        try:
            with connection:
                return work(connection)
        except sqlite3.DatabaseError as error:
            raise SessionStoreError(self.db_path, "database error (%s)" % error) from None
        finally:
            connection.close()

    def _has_tables(self, connection):
        found = connection.execute(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?)",
            tuple(_COLUMNS)).fetchone()[0]
        return found == len(_COLUMNS)

    # Operations

    def create_session(self, title=None, session_id=None, context=None):
        """Create a session and return its identifier (a new UUID text unless one is given).

        A false title is stored as "Untitled Session". `context` is any JSON-serialisable
        dictionary kept with the session. An identifier that is taken raises ValueError.
        """
        _check_text("title", title, optional=True)
        _check_text("session_id", session_id, optional=True)
        if context is not None and not isinstance(context, dict):
            raise TypeError("context must be a dictionary or None, not %s" % type(context).__name__)
        context_text = None if context is None else json.dumps(context)
        new_id = session_id if session_id is not None else str(uuid.uuid4())
        stamp = _now()

        def work(connection):
            try:
                connection.execute(
                    "INSERT INTO sessions (id, title, created_at, updated_at, context)"
                    " VALUES (?, ?, ?, ?, ?)",
                    (new_id, title or DEFAULT_TITLE, stamp, stamp, context_text))
            except sqlite3.IntegrityError:
                raise ValueError("A session with ID %s already exists" % new_id) from None
            return new_id

        return self._run(True, work)

    def list_sessions(self, limit=50):
        """Up to `limit` session records, newest first, without their messages.

        A limit of 0 or below gives no sessions.
        """
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError("limit must be a whole number, not %s" % type(limit).__name__)
        if limit <= 0:
            return []

        def work(connection):
            if not self._has_tables(connection):
                return []
            rows = connection.execute(
                _SUMMARY + " ORDER BY s.created_at DESC, s.rowid DESC LIMIT ?", (limit,))
            return [_record(row) for row in rows]

        return self._run(False, work) or []

    def load_session(self, session_id):
        """The session record with its "messages" (oldest first), or None when unknown."""
        _check_text("session_id", session_id)

        def work(connection):
            if not self._has_tables(connection):
                return None
            row = connection.execute(_SUMMARY + " WHERE s.id = ?", (session_id,)).fetchone()
            if row is None:
                return None
            record = _record(row)
            (context,) = connection.execute(
                "SELECT context FROM sessions WHERE id = ?", (session_id,)).fetchone()
            record["context"] = None if context is None else json.loads(context)
            record["messages"] = [
                {"role": role, "timestamp": timestamp, "content": content}
                for role, content, timestamp in connection.execute(
                    "SELECT role, content, timestamp FROM messages WHERE session_id = ?"
                    " ORDER BY id", (session_id,))
            ]
            return record

        return self._run(False, work)

    def delete_session(self, session_id):
        """Delete a session and its messages; True when it existed."""
        _check_text("session_id", session_id)

        def work(connection):
            if not self._has_tables(connection):
                return False
            connection.execute("DELETE FROM messages WHERE session_id = ?", (session_id,))
            deleted = connection.execute("DELETE FROM sessions WHERE id = ?", (session_id,))
            return deleted.rowcount > 0

        return bool(self._run(False, work))

    def add_message(self, session_id, role, content):
        """Append a message to a session and return its entry ("role", "timestamp",
        "content"); the session's "updated_at" becomes the message's time. An unknown
        session raises LookupError."""
        _check_text("session_id", session_id)
        _check_text("role", role)
        _check_text("content", content)
        stamp = _now()

        def work(connection):
            if not self._has_tables(connection):
                raise LookupError("No session found with ID: %s" % session_id)
            updated = connection.execute(
                "UPDATE sessions SET updated_at = ? WHERE id = ?", (stamp, session_id))
            if updated.rowcount == 0:
                raise LookupError("No session found with ID: %s" % session_id)
            connection.execute(
                "INSERT INTO messages (session_id, role, content, timestamp) VALUES (?, ?, ?, ?)",
                (session_id, role, content, stamp))
            return {"role": role, "timestamp": stamp, "content": content}

        entry = self._run(False, work)
        if entry is None:  # no database yet, so no such session either
            raise LookupError("No session found with ID: %s" % session_id)
        return entry


def _record(row):
    session_id, title, created_at, updated_at, count = row
    return {"id": session_id, "title": title, "created_at": created_at,
            "updated_at": updated_at, "message_count": count}
