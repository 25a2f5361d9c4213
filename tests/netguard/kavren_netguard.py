"""Keeps the test suite on this machine: connections and name lookups outside loopback fail.

Installed by tests/conftest.py in the test process and, through the sitecustomize beside this
file on PYTHONPATH, in every Python process the tests start. A blocked attempt raises at once
(so nothing leaves the machine) and is remembered, so that a test whose code swallowed the error
still fails; loaded as a pytest plugin (`-p kavren_netguard`), the two hooks below do that.
"""

import ipaddress
import socket
import sys

ALLOWED_HOSTS = frozenset({"127.0.0.1", "::1", "localhost"})

blocked = []


class NetworkBlocked(RuntimeError):
    pass


def _allowed(address):
    if not isinstance(address, tuple):  # an AF_UNIX path stays on this machine
        return True
    host = address[0]
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    return host.split("%")[0].lower() in ALLOWED_HOSTS


def _show(address):
    host, port = address[0], address[1]
    return "[%s]:%s" % (host, port) if ":" in str(host) else "%s:%s" % (host, port)


def _refuse(what, shown):
    blocked.append(shown)
    message = "Network access outside loopback blocked in tests: %s %s" % (what, shown)
    # Also on standard error: the caller may swallow the exception.
    sys.stderr.write(message + "\n")
    raise NetworkBlocked(message)


def _is_literal(host):
    try:
        ipaddress.ip_address(host.split("%")[0])
    except ValueError:
        return False
    return True


_guards = {}


def install():
    """Guards socket connections and name lookups in this process; again whenever something
    (another plugin, a test) put the originals back."""
    if socket.socket.connect is _guards.get("connect"):
        return
    real_connect, real_connect_ex = socket.socket.connect, socket.socket.connect_ex
    real_sendto, real_getaddrinfo = socket.socket.sendto, socket.getaddrinfo

    def refuse(sock, what, address):
        # The caller's clean-up may expect an OSError; close the socket for it.
        sock.close()
        _refuse(what, _show(address))

    def connect(self, address):
        if not _allowed(address):
            refuse(self, "connect to", address)
        return real_connect(self, address)

    def connect_ex(self, address):
        if not _allowed(address):
            refuse(self, "connect to", address)
        return real_connect_ex(self, address)

    def sendto(self, data, *args):
        if not _allowed(args[-1]):
            refuse(self, "send to", args[-1])
        return real_sendto(self, data, *args)

    def getaddrinfo(host, port, *args, **kwargs):
        name = host.decode("ascii", "replace") if isinstance(host, bytes) else host
        # A literal address needs no lookup (connecting to it is checked above); any other
        # name but localhost would ask a name server.
        if name and name.lower() not in ALLOWED_HOSTS and not _is_literal(name):
            _refuse("look up", "%s:%s" % (name, port))
        return real_getaddrinfo(host, port, *args, **kwargs)

    _guards.update(connect=connect)
    socket.socket.connect, socket.socket.connect_ex = connect, connect_ex
    socket.socket.sendto, socket.getaddrinfo = sendto, getaddrinfo


def pytest_runtest_setup(item):
    install()
    blocked.clear()


def pytest_runtest_teardown(item, nextitem):
    if blocked:
        import pytest

        attempts, blocked[:] = list(blocked), []
        pytest.fail("the test reached for the network outside loopback: " + ", ".join(attempts), pytrace=False)


install()
