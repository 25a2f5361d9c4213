"""The runtime's helpers for module code: mapping reads, `async with`, interned names and the
errors C++ exceptions become."""

import asyncio
import collections
import errno
import sys

import pytest

from awaitables import Manager, Pause
from mirror import with_manager


def drive(coro):
    """Runs a coroutine whose every suspension is a Pause, sending each pause its own marker."""
    sent = None
    while True:
        try:
            assert coro.send(sent) == "pause"
        except StopIteration as stop:
            return ("returned", stop.value)
        except BaseException as e:  # noqa: BLE001 - compared below
            return ("raised", type(e).__name__, str(e), repr(e.__context__))
        sent = "sent"


async def failing():
    await Pause()
    raise ValueError("body failed")


@pytest.mark.parametrize(
    "manager_kwargs, body",
    [
        ({}, Pause),
        ({}, failing),
        ({"suppress": True}, failing),
        ({"enter_fails": True}, Pause),
        ({"exit_fails": True}, Pause),
        ({"exit_fails": True}, failing),
    ],
    ids=["plain", "body-fails", "suppressed", "enter-fails", "exit-fails", "both-fail"],
)
def test_async_with_runs_as_the_statement_does(native, manager_kwargs, body):
    py_log, native_log = [], []
    expected = drive(with_manager(Manager(py_log, **manager_kwargs), body(), py_log))
    got = drive(native.with_manager(Manager(native_log, **manager_kwargs), body(), native_log))
    if expected[0] == "raised" and "exit failed" in expected[2]:
        assert got[:3] == expected[:3] and ("body failed" in got[3]) == ("body failed" in expected[3])
    else:
        assert got[:3] == expected[:3]
    assert native_log == py_log


@pytest.mark.parametrize("manager", [object(), type("OnlyEnter", (), {"__aenter__": lambda self: None})()])
def test_async_with_refuses_what_is_no_async_context_manager(native, manager):
    with pytest.raises(Exception) as expected:
        drive_raise(with_manager(manager, Pause(), []))
    with pytest.raises(type(expected.value)) as got:
        drive_raise(native.with_manager(manager, Pause(), []))
    assert str(got.value) == str(expected.value)


def drive_raise(coro):
    try:
        coro.send(None)
    finally:
        coro.close()


class Recording(dict):
    def get(self, key, default=None):
        return ("own get", key, default)


class HostileKey:
    def __hash__(self):
        raise TypeError("unhashable by choice")


@pytest.mark.parametrize(
    "mapping, key, default, expected",
    [
        ({"a": 1}, "a", None, 1),
        ({"a": 1}, "b", None, None),
        ({"a": 1}, "b", 0, 0),
        (Recording(a=1), "a", None, ("own get", "a", None)),
        (collections.ChainMap({}, {"a": 2}), "a", None, 2),
        (collections.OrderedDict(a=3), "a", 5, 3),
    ],
)
def test_mapping_get_obeys_the_mapping(native, mapping, key, default, expected):
    assert native.mapping_get(mapping, key, default) == mapping.get(key, default) == expected


def test_mapping_reads_raise_what_the_lookup_raises(native):
    with pytest.raises(TypeError, match="unhashable by choice"):
        native.mapping_get({}, HostileKey())
    with pytest.raises(AttributeError):
        native.mapping_get(object(), "a")
    with pytest.raises(TypeError, match="unhashable by choice"):
        native.mapping_get_item({}, HostileKey())


def test_get_item_tells_absence_from_a_stored_none(native):
    class Fresh(collections.abc.Mapping):
        def __getitem__(self, key):
            if key == "k":
                return ["fresh"]
            raise KeyError(key)

        def __iter__(self):
            return iter(["k"])

        def __len__(self):
            return 1

    assert native.mapping_get_item(Fresh(), "k") == (True, ["fresh"])
    assert native.mapping_get_item(Fresh(), "x") == (False, None)
    assert native.mapping_get_item({"n": None}, "n") == (True, None)


def test_names_are_the_interpreters_interned_texts(native):
    assert native.interned() is sys.intern("request_id")


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("out_of_range", IndexError, "index 7 is out of range"),
        ("invalid_argument", ValueError, "not a number"),
        ("bad_alloc", MemoryError, ""),
        ("overflow", OverflowError, "too large"),
        ("system", FileNotFoundError, None),
        ("runtime", RuntimeError, "plain failure"),
    ],
)
def test_cpp_exceptions_reach_python_as_the_matching_error(native, kind, error, text):
    with pytest.raises(error) as sync_error:
        native.cpp_error(kind)
    with pytest.raises(error) as async_error:
        asyncio.run(native.cpp_error_async(kind, asyncio.sleep(0)))
    for caught in (sync_error.value, async_error.value):
        assert type(caught) is error
        if text is not None:
            assert str(caught) == text
        else:
            assert caught.errno == errno.ENOENT
