"""`python -m kavren.server`: its address, its warning, a clean Ctrl-C, its OpenAPI document and
the offline "/docs" page in a headless browser."""

import ipaddress
import json
import os
import shutil
import subprocess
from urllib.parse import urlsplit

import httpx
import pytest

from api_support import ROUTES, start_server, stop_server
from kavren import server



@pytest.fixture
def runs(monkeypatch):
    """uvicorn.run replaced by a recorder, so `main` can be called without serving."""
    import uvicorn

    calls = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kwargs: calls.append((app, kwargs)))
    return calls


def test_it_serves_the_app_on_loopback_port_4321_by_default(runs, capsys):
    assert server.main([]) == 0
    assert runs == [(server.app, {"host": "127.0.0.1", "port": 4321})]
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("host", ["127.0.0.1", "127.0.0.2", "::1", "localhost"])
def test_a_loopback_host_gets_no_warning(runs, capsys, host):
    assert server.main(["--host", host, "--port", "8080"]) == 0
    assert runs[0][1] == {"host": host, "port": 8080}
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.168.1.20", "kavren.example"])
def test_any_other_host_gets_one_warning_line(runs, capsys, host):
    assert server.main(["--host", host]) == 0
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and "no access control of its own" in lines[0] and host in lines[0]


def test_ctrl_c_shuts_the_shared_client_down_and_exits_with_status_0():
    served = start_server()
    try:
        assert httpx.get(served.url + "/sessions", timeout=10).status_code == 200  # creates the client
    finally:
        stop_server(served)
    assert served.process.returncode == 0
    assert served.wait_for("fake client shut down", timeout=10)
    assert not any("Traceback" in line for line in served.output), "\n".join(served.output)


def test_python_m_kavren_server_serves_the_real_client_and_stops_cleanly():
    served = start_server("-m", "kavren.server")
    try:
        started = httpx.post(served.url + "/sessions/start", json={"title": "t"}, timeout=10).json()
        listed = httpx.get(served.url + "/sessions", timeout=10).json()["sessions"]
    finally:
        stop_server(served)
    assert [s["id"] for s in listed] == [started["session_id"]]
    assert served.process.returncode == 0
    assert served.wait_for("Application shutdown complete", timeout=10)
    assert not any("Traceback" in line or "ERROR" in line for line in served.output), "\n".join(served.output)


def test_ctrl_c_before_any_client_exists_exits_cleanly_too():
    served = start_server()
    stop_server(served)
    assert served.process.returncode == 0
    assert not any("shut down" in line or "Traceback" in line for line in served.output), served.output


def test_the_openapi_document_describes_the_eight_routes(api):
    document = api.get("/openapi.json").json()
    paths = document["paths"]
    assert [(m, p) for p in paths for m in paths[p]] == [(m, p) for m, p, _, _ in ROUTES]
    for method, path, name, description in ROUTES:
        operation = paths[path][method]
        assert operation["description"] == description
        assert operation["operationId"].startswith(name)
    schemas = document["components"]["schemas"]
    body = lambda path: paths[path]["post"]["requestBody"]["content"]["application/json"]["schema"]  # noqa: E731
    assert body("/models/hook") == {"$ref": "#/components/schemas/ModelHookRequest"}
    assert body("/execute") == {"$ref": "#/components/schemas/ExecuteRequest"}
    assert {"$ref": "#/components/schemas/ResourceMonitorConfig"} in body("/agents/resource-monitor")["anyOf"]
    assert paths["/models/hook"]["post"]["requestBody"]["required"] is True
    assert "required" not in paths["/agents/resource-monitor"]["post"]["requestBody"]
    assert paths["/sessions"]["get"]["parameters"][0]["name"] == "limit"
    assert paths["/sessions"]["get"]["parameters"][0]["schema"]["default"] == 50
    assert schemas["ModelHookRequest"]["description"] == "Request to hook a new model"
    assert list(schemas["ResourceMonitorConfig"]["properties"]) == [
        "cpu_threshold", "memory_threshold", "load_threshold", "gpu_threshold", "critical_cpu", "critical_memory",
        "critical_gpu"]
    assert schemas["ModelType"]["enum"] == ["ollama", "openai", "claude", "custom"]


def test_the_docs_page_names_only_assets_this_server_serves(api):
    page = api.get("/docs")
    assert page.status_code == 200
    assets = [part.split("'")[1] for part in page.text.split("url: ")[1:]]
    for attribute in ("href=\"", "src=\""):
        assets += [part.split('"')[0] for part in page.text.split(attribute)[1:]]
    assert assets and all(a.startswith("/") and not a.startswith("//") for a in assets), assets
    for asset in assets:
        assert api.get(asset).status_code == 200, asset


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _net_log(path):
    """(URL requests with their initiators, TCP connection attempts, peers of sockets that sent UDP data)."""
    with open(path) as f:
        text = f.read()
    try:
        log = json.loads(text)
    except ValueError:  # a browser stopped early leaves the event list open
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    page, tcp, udp_peers, udp_sent = [], [], {}, set()
    for event in log["events"]:
        kind, params, source = types[event["type"]], event.get("params", {}), event["source"]["id"]
        if kind == "URL_REQUEST_START_JOB" and "url" in params:
            page.append((params["url"], params.get("initiator")))
        elif kind == "TCP_CONNECT_ATTEMPT" and "address" in params:  # the attempt's start
            tcp.append(params["address"])
        elif kind == "UDP_CONNECT" and "address" in params:
            udp_peers[source] = params["address"]
        elif kind == "UDP_BYTES_SENT":
            udp_sent.add(source)
    return page, tcp, [udp_peers.get(s, "?") for s in udp_sent]


@pytest.mark.skipif(_chromium() is None, reason="chromium is not installed")
def test_docs_in_headless_chromium_lists_the_eight_routes_with_nothing_leaving_loopback(served, tmp_path):
    net_log = tmp_path / "net.json"
    command = [
        _chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=%s" % (tmp_path / "profile"),
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
        "--disable-component-update", "--disable-default-apps", "--disable-extensions",
        # Nothing but 127.0.0.1 resolves, so the browser's own services cannot reach anywhere either.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--log-net-log=%s" % net_log, "--virtual-time-budget=20000", "--dump-dom", served.url + "/docs",
    ]
    # The browser is not ours to instrument: a sanitizer run's preloaded libraries stay out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    dom = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env).stdout
    shown = [part.split('"')[0] for part in dom.split('data-path="')[1:]]
    assert shown == [path for _, path, _, _ in ROUTES], dom[-2000:]
    assert "Unable to render" not in dom

    requested, tcp, udp = _net_log(net_log)
    page = [url for url, initiator in requested if initiator == served.url]
    assert served.url + "/openapi.json" in page and any(url.endswith(".js") for url in page)
    assert all(_is_loopback(urlsplit(url).hostname) for url in page), page
    # The browser's own service requests never resolve, so no connection goes anywhere else.
    assert all(_is_loopback(address.rsplit(":", 1)[0]) for address in tcp), tcp
    assert all(_is_loopback(address.rsplit(":", 1)[0]) for address in udp), udp
