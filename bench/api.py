"""What the API's POST "/execute" adds to the model it awaits, served by uvicorn on 127.0.0.1.

One server process runs kavren's web application with an extra bare route, "/bare", that takes
the same JSON body (an `ExecuteRequest`) and awaits the same in-process model directly. The
shared client holds that model and a resource monitor and a connectivity agent that answer at
once. Requests go one after another over one keep-alive connection, the two routes interleaved
in rounds; the overhead is the median latency of "/execute" minus that of "/bare". Exits with
status 1 when it is above its target.

    python3 bench/api.py [--requests 2000] [--rounds 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

# Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
_SRC = Path(__file__).resolve().parents[1] / "src"
if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
    sys.path.insert(0, str(_SRC))

OVERHEAD_TARGET_MS = 0.6
BODY = {"prompt": "Summarise this paragraph", "parameters": {"temperature": 0.2}}


# ---------------------------------------------------------------------------------------------
# The server process


def serve(port):
    from contextlib import asynccontextmanager

    import uvicorn

    from kavren.agents.connectivity import BaseConnectivityAgent
    from kavren.agents.resource_monitor import ResourceMonitor
    from kavren.api import routes
    from kavren.api.schemas import ExecuteRequest
    from kavren.models.base import BaseModel, ModelType
    from kavren.server import app

    class InstantModel(BaseModel):
        async def generate(self, prompt, **parameters):
            return {"response": "answer"}

    class InstantMonitor(ResourceMonitor):
        async def check(self, prompt=None):
            return {"target": "local_cpu", "state": "available", "reason": "Sufficient CPU resources available"}

    class InstantLink(BaseConnectivityAgent):
        async def measure_connection_metrics(self):
            return {"connection_type": "wifi", "latency": 10.0, "packet_loss": 0.0, "bandwidth": 100.0,
                    "timestamp": 0.0}

    model = InstantModel(ModelType.OLLAMA, "instant")

    @app.post("/bare")
    async def bare(request: ExecuteRequest):
        answer = await model.generate(request.prompt, **request.parameters)
        return {"response": answer["response"]}

    serving = app.router.lifespan_context

    @asynccontextmanager
    async def attached(application):
        # hook_agent schedules each agent's start on the running loop, so this runs on uvicorn's.
        client = routes.KavrenAPIManager.get_client()
        client.execution_manager.register_model(model)
        client.models["ollama:instant"] = model
        client.hook_agent(InstantMonitor(name="api_resource_monitor"))
        client.hook_agent(InstantLink("api_connectivity_monitor"))
        async with serving(application):
            yield

    app.router.lifespan_context = attached

    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


# ---------------------------------------------------------------------------------------------
# The measuring process


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(http, process):
    import httpx

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("the server exited with status %d" % process.returncode)
        try:
            if http.get("/health").status_code == 200:
                return
        except httpx.TransportError:
            time.sleep(0.05)
    raise SystemExit("the server did not start")


def latencies(http, path, count):
    out = []
    for _ in range(count):
        start = time.perf_counter()
        reply = http.post(path, json=BODY)
        out.append(time.perf_counter() - start)
        if reply.status_code != 200:
            raise SystemExit("%s answered %d: %s" % (path, reply.status_code, reply.text[:200]))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000, help="requests per route and round")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds")
    parser.add_argument("--serve", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return 0

    import httpx

    port = free_port()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        env.pop("KAVREN_UPDATE_URL", None)  # no update check leaves the machine
        # Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
        if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_SRC), env.get("PYTHONPATH")]))
        process = subprocess.Popen([sys.executable, __file__, "--serve", str(port)], env=env)
        try:
            with httpx.Client(base_url="http://127.0.0.1:%d" % port, timeout=30) as http:
                wait_until_up(http, process)
                reply = http.post("/execute", json=BODY).json()
                if reply.get("response") != "answer":
                    raise SystemExit("/execute did not reach the instant model: %r" % reply)
                latencies(http, "/execute", 300)  # warm both paths
                latencies(http, "/bare", 300)
                execute, bare = [], []
                for _ in range(args.rounds):
                    execute += latencies(http, "/execute", args.requests)
                    bare += latencies(http, "/bare", args.requests)
        finally:
            process.terminate()
            process.wait(30)

    median_execute, median_bare = statistics.median(execute), statistics.median(bare)
    overhead_ms = (median_execute - median_bare) * 1e3
    throughput_ratio = (len(execute) / sum(execute)) / (len(bare) / sum(bare))
    ok = overhead_ms <= OVERHEAD_TARGET_MS
    print('POST "/execute", median:            %7.3f ms' % (median_execute * 1e3))
    print('bare POST awaiting the model, median: %7.3f ms' % (median_bare * 1e3))
    print("overhead %.3f ms  (target <= %.1f ms: %s)" % (overhead_ms, OVERHEAD_TARGET_MS,
                                                         "ok" if ok else "ABOVE TARGET"))
    print("sequential throughput, /execute to bare: %.2f (%.0f vs %.0f requests/s)" % (
        throughput_ratio, len(execute) / sum(execute), len(bare) / sum(bare)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
