"""The package's update check: off unless a release feed is named, silent whatever happens."""

import json
import logging
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import kavren

NEWER = "A newer kavren release is available: %s (installed: " + kavren.__version__ + ")"


class Feed:
    """A release feed on 127.0.0.1 answering every GET with `status` and `body`."""

    def __init__(self):
        self.status, self.body, self.paths = 200, b"{}", []
        self.requested = threading.Event()
        feed = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                feed.paths.append(self.path)
                self.send_response(feed.status)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(feed.body)
                feed.requested.set()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/releases.json" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()

    def answer(self, value=None, status=200, raw=None):
        self.status = status
        self.body = raw if raw is not None else json.dumps(value).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def feed(monkeypatch):
    server = Feed()
    monkeypatch.setenv("KAVREN_UPDATE_URL", server.url)
    yield server
    server.close()


@pytest.fixture
def notices(caplog):
    caplog.set_level(logging.DEBUG, logger="kavren")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "kavren"]


@pytest.mark.parametrize("value", [None, "", "   "])
def test_no_feed_no_request(monkeypatch, notices, value):
    import urllib.request

    def refuse(*args, **kwargs):
        raise AssertionError("a request was made")

    monkeypatch.setattr(urllib.request, "urlopen", refuse)
    if value is None:
        monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)
    else:
        monkeypatch.setenv("KAVREN_UPDATE_URL", value)
    assert kavren.check_for_updates() is None
    assert notices() == []


@pytest.mark.parametrize("document, latest", [
    ({"version": "9.9.9"}, "9.9.9"),
    ({"info": {"version": "0.2.0"}}, "0.2.0"),
    ({"version": "0.1.1"}, "0.1.1"),
])
def test_a_newer_release_is_told(feed, notices, document, latest):
    feed.answer(document)
    assert kavren.check_for_updates() is None
    assert feed.paths == ["/releases.json"]
    assert notices() == [NEWER % latest]


@pytest.mark.parametrize("answer", [
    {"value": {"version": kavren.__version__}},
    {"value": {"version": "0.1"}},
    {"value": {"version": "0.0.9"}},
    {"value": {"version": 2}},
    {"value": ["0.9.0"]},
    {"value": {}},
    {"raw": b"{not json"},
    {"raw": b"\xff\xfe"},
    {"value": {"version": "9.0.0"}, "status": 500},
    {"value": {"version": "9.0.0"}, "status": 404},
])
def test_nothing_newer_or_nothing_usable_is_silent(feed, notices, answer):
    feed.answer(**answer)
    assert kavren.check_for_updates() is None
    assert notices() == []


@pytest.mark.parametrize("url", ["file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", "http://127.0.0.1:1/"])
def test_feeds_that_cannot_be_read_are_silent(monkeypatch, notices, url):
    monkeypatch.setenv("KAVREN_UPDATE_URL", url)
    assert kavren.check_for_updates() is None
    assert notices() == []


@pytest.mark.parametrize("text, key", [
    ("0.1.0", (0, 1)), ("0.1", (0, 1)), ("v1.2.3", (1, 2, 3)), ("0.10.0", (0, 10)),
    ("1.0rc1", (1,)), ("2.0.dev0", (2,)), ("beta", ()),
])
def test_version_order(text, key):
    assert kavren._version_key(text) == key


def test_constructing_a_client_checks_the_feed_on_its_thread(feed, notices):
    from kavren.client import KavrenClient

    feed.answer({"version": "99.0"})
    KavrenClient()
    assert feed.requested.wait(10)
    assert feed.paths == ["/releases.json"]


def test_importing_kavren_loads_nothing_for_the_check():
    # logging is not among them: the package's logger carries its NullHandler from the start.
    code = ("import sys, kavren; "
            "print(sorted(m for m in ('json', 'urllib.request', 'http.client') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "[]"
