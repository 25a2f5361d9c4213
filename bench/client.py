"""What the public client's `execute` adds to the execution core's.

A client with an instant in-process model, resource monitor and connectivity agent (hooked
through the client) answers one prompt through `KavrenClient.execute`, timed against one
`ExecutionManager.execute` of the client's own manager, in the same run. Exits with status 1
when the ratio misses its target. The client lives in a temporary home folder, and the update
check is off, so nothing outside the run is touched.

    python3 bench/client.py [--calls 20000] [--rounds 7]
"""

import argparse
import asyncio
import os
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

# Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
_SRC = Path(__file__).resolve().parents[1] / "src"
if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
    sys.path.insert(0, str(_SRC))

from kavren.agents.connectivity import BaseConnectivityAgent  # noqa: E402
from kavren.agents.resource_monitor import ResourceMonitor  # noqa: E402
from kavren.models.base import BaseModel, ModelType  # noqa: E402

RATIO_TARGET = 1.3

CHECK = {"target": "local_cpu", "state": "available", "reason": "Sufficient CPU resources available"}
METRICS = {"connection_type": "wifi", "latency": 10.0, "packet_loss": 0.0, "bandwidth": 100.0, "timestamp": 0.0}
ANSWER = {"response": "answer", "metrics": {"total_tokens": 2}}


class InstantMonitor(ResourceMonitor):
    def __init__(self):
        self.name = "resource_monitor"

    async def check(self, prompt=None):
        return CHECK


class InstantLink(BaseConnectivityAgent):
    async def measure_connection_metrics(self):
        return METRICS

    async def check(self, prompt=None):
        return METRICS


class InstantModel(BaseModel):
    async def generate(self, prompt, **parameters):
        return ANSWER


class InstantFactory:
    async def create_model(self, config):
        model = InstantModel(config["type"], config["name"])
        model.is_ready = True
        return model


async def build():
    from kavren.client import KavrenClient

    client = KavrenClient()
    client.model_factory = InstantFactory()
    if not await client.hook_model(ModelType.OLLAMA, "llama"):
        raise SystemExit("the instant model could not be hooked")
    client.hook_agent(InstantMonitor())
    client.hook_agent(InstantLink("link"))
    await asyncio.sleep(0)  # let the agents' initialisations run
    return client


async def per_call(make_call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await make_call()
    return (time.perf_counter() - start) / calls


async def measure(calls, rounds):
    client = await build()
    manager = client.execution_manager
    result = await client.execute("prompt")
    assert result["response"] == "answer" and len(result["agents_check"]) == 2, result
    client_times, core_times = [], []
    for _ in range(rounds):  # interleaved, so a slow moment of the machine hits both alike
        client_times.append(await per_call(lambda: client.execute("prompt"), calls))
        core_times.append(await per_call(lambda: manager.execute("prompt"), calls))
    await client.shutdown()
    return min(client_times), min(core_times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="calls per timing round")
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the fastest counts")
    args = parser.parse_args()

    os.environ.pop("KAVREN_UPDATE_URL", None)
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        client_time, core_time = asyncio.run(measure(args.calls, args.rounds))
    ratio = client_time / core_time
    ok = ratio <= RATIO_TARGET
    print("KavrenClient.execute, one call:     %8.2f us" % (client_time * 1e6))
    print("ExecutionManager.execute, one call: %8.2f us" % (core_time * 1e6))
    print("ratio:                              %8.2f  (target <= %.1f: %s)" % (
        ratio, RATIO_TARGET, "ok" if ok else "ABOVE TARGET"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
