"""The suite keeps to loopback: an outward connection fails the test that makes it."""

import socket
import subprocess
import sys

import pytest

import kavren_netguard

# TEST-NET-1: documentation addresses that route nowhere.
OUTWARD = ("192.0.2.1", 80)

THROWAWAY = '''
import contextlib
import socket


def test_connects_outward():
    socket.create_connection(("192.0.2.1", 80), timeout=1)


def test_swallows_the_refusal():
    with contextlib.suppress(Exception):
        socket.create_connection(("192.0.2.1", 80), timeout=1)


def test_stays_on_loopback():
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        socket.create_connection(server.getsockname(), timeout=1).close()
'''


def test_an_outward_test_fails_under_the_guard(tmp_path):
    (tmp_path / "test_throwaway.py").write_text(THROWAWAY)
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:socket", "-p", "kavren_netguard",
         "--rootdir", str(tmp_path), "test_throwaway.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    out = child.stdout
    assert child.returncode == 1, out + child.stderr
    assert "FAILED test_throwaway.py::test_connects_outward" in out
    # The swallowed attempt still fails its test, at teardown.
    assert "ERROR test_throwaway.py::test_swallows_the_refusal" in out
    assert "test_stays_on_loopback" not in out.split("short test summary")[-1]
    assert "192.0.2.1:80" in out


def test_a_process_started_by_a_test_is_guarded(run_python):
    child = run_python("import socket; socket.create_connection(%r, timeout=1)" % (OUTWARD,))
    assert child.returncode != 0
    assert "NetworkBlocked" in child.stderr and "192.0.2.1:80" in child.stderr


@pytest.mark.parametrize(
    "attempt, shown",
    [
        (lambda: socket.create_connection(OUTWARD, timeout=1), "192.0.2.1:80"),
        (lambda: socket.socket().connect_ex(OUTWARD), "192.0.2.1:80"),
        (lambda: socket.socket(socket.AF_INET6).connect(("2001:db8::1", 443)), "[2001:db8::1]:443"),
        (lambda: socket.socket(type=socket.SOCK_DGRAM).sendto(b"x", ("192.0.2.1", 53)), "192.0.2.1:53"),
        (lambda: socket.getaddrinfo("example.com", 443), "example.com:443"),
    ],
)
def test_the_guard_names_what_it_refused(attempt, shown):
    try:
        with pytest.raises(kavren_netguard.NetworkBlocked, match=shown.replace("[", r"\[").replace("]", r"\]")):
            attempt()
        assert kavren_netguard.blocked == [shown]
    finally:
        kavren_netguard.blocked.clear()  # refused on purpose: not this test's failure


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_is_allowed(host):
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        socket.create_connection((host, server.getsockname()[1]), timeout=1).close()
    assert socket.getaddrinfo("localhost", 80)
