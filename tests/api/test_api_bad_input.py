"""Hostile bodies against a real server: each gets a clear reply, and the server goes on serving."""

import json

import httpx
import psutil
import pytest

KEY = "sk-proj-THIS-KEY-MUST-NOT-LEAK"
DEEP = "[" * 10_000 + "]" * 10_000
TEN_MB = 10 * 1024 * 1024


def _json(value):
    return json.dumps(value).encode()


CASES = [
    ("not json", "/execute", b'{"prompt": "hi", "api_key": "' + KEY.encode() + b'"', 422),
    ("not text", "/models/hook", b"\xff\xfe\x00garbage", 422),
    ("empty body", "/execute", b"", 422),
    ("a list", "/execute", b"[]", 422),
    ("prompt a number", "/execute", _json({"prompt": 5, "parameters": {"api_key": KEY}}), 422),
    ("no prompt", "/execute", _json({"parameters": {"api_key": KEY}}), 422),
    ("parameters a list", "/execute", _json({"prompt": "p", "parameters": [KEY]}), 422),
    ("unknown model type", "/models/hook", _json({"type": "gemini", "name": "g", "api_key": KEY}), 422),
    ("no model name", "/models/hook", _json({"type": "claude", "api_key": KEY}), 422),
    ("key of the wrong type", "/models/hook", _json({"type": "claude", "name": "c", "api_key": {"k": KEY}}), 422),
    ("context a text", "/sessions/start", _json(KEY), 422),
    ("threshold a word", "/agents/resource-monitor", _json({"cpu_threshold": "hot"}), 422),
    ("endpoints a text", "/agents/connectivity-monitor", _json({"endpoints": KEY}), 422),
    ("check interval fractional", "/agents/connectivity-monitor", _json({"check_interval": 2.5}), 422),
    ("10 MB prompt", "/execute", _json({"prompt": "a" * TEN_MB, "parameters": {"api_key": KEY}}), 200),
    ("10 MB model name", "/models/hook", _json({"type": "ollama", "name": "n" * TEN_MB, "api_key": KEY}), 200),
    ("10 MB of garbage", "/execute", b"x" * TEN_MB, 422),
    ("10 MB context", "/sessions/start", _json({"k%d" % i: "v" * 100 for i in range(100_000)}), 200),
    ("10,000 levels", "/execute", DEEP.encode(), 400),
    ("10,000 levels in parameters", "/execute",
     b'{"prompt": "p", "api_key": "' + KEY.encode() + b'", "parameters": {"a": ' + DEEP.encode() + b"}}", 400),
    ("10,000 levels of objects", "/sessions/start", b'{"a":' * 10_000 + b"1" + b"}" * 10_000, 400),
    ("10,000 levels in a hook", "/models/hook", b'{"type": "ollama", "name": ' + DEEP.encode() + b"}", 400),
    ("900 levels in parameters", "/execute",
     b'{"prompt": "p", "parameters": {"a": ' + b"[" * 900 + b"]" * 900 + b"}}", 200),
]


@pytest.fixture(scope="module")
def http(served):
    with httpx.Client(base_url=served.url, timeout=10) as client:
        yield client


@pytest.mark.parametrize("path, body, status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_bad_body_gets_its_reply_and_the_server_goes_on(served, http, path, body, status):
    reply = http.post(path, content=body, headers={"content-type": "application/json"})
    assert reply.status_code == status, reply.text[:500]
    assert KEY not in reply.text
    if status != 200:
        assert list(reply.json()) == ["detail"]
    assert http.post("/execute", json={"prompt": "still serving"}).json()["response"] == "hello"
    assert served.process.poll() is None


def test_repeated_big_bodies_do_not_grow_the_server_without_bound(served, http):
    process = psutil.Process(served.process.pid)
    garbage = b"x" * TEN_MB
    deep = DEEP.encode()

    json_type = {"content-type": "application/json"}

    def burst():
        for _ in range(5):
            assert http.post("/execute", content=garbage, headers=json_type).status_code == 422
            assert http.post("/execute", content=deep, headers=json_type).status_code == 400

    # The allocator keeps and returns freed bodies in its own rhythm (on Python 3.13 the
    # resident size swings by 100 MB from one burst to the next), so the bound is on the
    # highest reading once it has settled.
    settled = 0
    for _ in range(2):
        burst()
        settled = max(settled, process.memory_info().rss)
    for _ in range(3):
        burst()
        # Three more bursts of 50 MB each must not leave anything like that behind.
        assert process.memory_info().rss - settled < 60 * 1024 * 1024
