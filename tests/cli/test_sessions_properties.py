"""Random session records through "sessions list" and "sessions view", against the output the
commands are to write: the table and the panel of the console helpers, the conversation lines,
and, for a record that cannot be shown, the command's error line alone (list) or after what was
already written (view)."""

from datetime import datetime, timedelta, timezone

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import cli_layout
from cli_doubles import BLUE, BRIGHT, GREEN, RESET, error_line

# Date-time texts of every accepted form (separators, precisions, offsets) and some that are not.
moments = st.datetimes(min_value=datetime(1000, 1, 1), max_value=datetime(9999, 12, 31))
offsets = st.one_of(st.none(), st.integers(-23 * 60, 23 * 60).map(lambda m: timezone(timedelta(minutes=m))))


@st.composite
def iso_texts(draw):
    moment = draw(moments).replace(tzinfo=draw(offsets))
    if draw(st.integers(0, 5)) == 0:
        return moment.date().isoformat()
    spec = draw(st.sampled_from(["hours", "minutes", "seconds", "milliseconds", "microseconds"]))
    return moment.isoformat(sep=draw(st.sampled_from(["T", " ", "x", "\u00e9"])), timespec=spec)


not_iso = st.one_of(st.text(max_size=10), st.sampled_from(["2024-05-01T09:30:00Z", "2024-13-01", "24-05-01"]),
                    st.integers(), st.none())
dates = st.one_of(iso_texts(), iso_texts(), iso_texts(), not_iso)
shown = st.one_of(st.text(max_size=10), st.integers(), st.none(), st.floats(allow_nan=False))
roles = st.one_of(st.sampled_from(["user", "USER", "User", "assistant", "system", "ünïcode", "ßig", ""]),
                  st.text(max_size=6))


def record_with(fields):
    """A dictionary with the fields, now and then one of them left out."""
    return st.tuples(st.fixed_dictionaries(fields), st.sampled_from([None] * 6 + list(fields))).map(
        lambda pair: {k: v for k, v in pair[0].items() if k != pair[1]})


listed = record_with({"id": shown, "title": shown, "created_at": dates, "message_count": st.integers(0, 10**6)})
messages = st.lists(record_with({"role": roles, "timestamp": dates, "content": shown}), max_size=4)
loaded = record_with({"id": shown, "title": shown, "created_at": dates, "updated_at": shown, "messages": messages})


def expected_list(records):
    if not records:
        return "\x1b[33mNo sessions found.\x1b[0m\n"
    try:
        rows = []
        for record in records:
            created = datetime.fromisoformat(record["created_at"]).strftime("%Y-%m-%d %H:%M")
            rows.append([record["id"], record["title"], created, str(record["message_count"])])
    except Exception as error:
        return error_line("Error listing sessions: %s" % error)
    return cli_layout.table("Recent Chat Sessions", ["Session ID", "Title", "Created", "Messages"], rows)[0]


def expected_view(record):
    try:
        overview = "\n".join([
            "Session ID: %s" % record["id"], "Title: %s" % record["title"],
            "Created: %s" % record["created_at"], "Last Updated: %s" % record["updated_at"]])
    except Exception as error:
        return error_line("Error viewing session: %s" % error)
    out = cli_layout.panel("Session Overview", overview)[0] + "\n" + BLUE + BRIGHT + "Conversation:" + RESET + "\n"
    try:
        for message in record.get("messages", []):
            role = message["role"].capitalize()
            stamp = datetime.fromisoformat(message["timestamp"]).strftime("%Y-%m-%d %H:%M:%S")
            colour = GREEN if role == "User" else BLUE
            out += "%s%s (%s):%s %s\n" % (colour, role, stamp, RESET, message["content"])
    except Exception as error:
        out += error_line("Error viewing session: %s" % error)
    return out


def written(result):
    # What the command wrote, to the byte: older clicks turn "\r\n" into "\n" in result.stdout.
    return result.stdout_bytes.decode("utf-8", "replace")


SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(records=st.one_of(st.lists(listed, max_size=4), st.none()))
def test_listed_records(kavren, client, records):
    client.answers["list_sessions"] = records
    result = kavren("sessions", "list")
    expected = expected_list(records)
    # A command that failed says so on its own line and ends with status 1.
    assert (result.exit_code, result.stderr) == (1 if "Error listing sessions: " in expected else 0, "")
    assert written(result) == expected


@SETTINGS
@given(record=loaded)
def test_a_loaded_record(kavren, client, record):
    client.answers["load_session"] = record
    result = kavren("sessions", "view", "s-1")
    expected = expected_view(record)
    assert (result.exit_code, result.stderr) == (1 if "Error viewing session: " in expected else 0, "")
    assert written(result) == expected
