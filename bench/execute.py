"""What `ExecutionManager.execute` adds to the operations it awaits, and whether it keeps memory.

With a resource monitor, a connectivity agent and a model that answer at once, and the manager's
own connectivity policy and action, one `execute` is timed against a plain Python coroutine
awaiting the same five operations, in the same run; then the resident memory is read before and
after many calls. Exits with status 1 when either figure misses its target. A second ratio, with
the policy and action also replaced by doubles that answer at once, shows the manager's own cost
against the least shared work (for information; it has no target).

    python3 bench/execute.py [--calls 20000] [--rounds 7] [--memory-calls 100000]
"""

import argparse
import asyncio
import gc
import sys
import sysconfig
import time
from pathlib import Path

import psutil

# Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
_SRC = Path(__file__).resolve().parents[1] / "src"
if any((_SRC / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
    sys.path.insert(0, str(_SRC))

from kavren.agents.connectivity import BaseConnectivityAgent  # noqa: E402
from kavren.agents.connectivity.policies import (  # noqa: E402
    ConnectionTarget,
    ConnectivityPolicyResult,
    ConnectivityState,
)
from kavren.agents.resource_monitor import ResourceMonitor  # noqa: E402
from kavren.core.execution import ExecutionManager  # noqa: E402
from kavren.models.base import BaseModel, ModelType  # noqa: E402

RATIO_TARGET = 2.5
GROWTH_TARGET_MIB = 2.0

CHECK = {"target": "local_cpu", "state": "available", "reason": "Sufficient CPU resources available"}
METRICS = {"connection_type": "wifi", "latency": 10.0, "packet_loss": 0.0, "bandwidth": 100.0, "timestamp": 0.0}
JUDGED = ConnectivityPolicyResult(
    state=ConnectivityState.CONNECTED, target=ConnectionTarget.CLOUD, reason="Connection healthy"
)
ACTED = {"action": "allow_cloud"}
ANSWER = {"response": "answer"}


class InstantMonitor(ResourceMonitor):
    async def check(self, prompt=None):
        return CHECK


class InstantLink(BaseConnectivityAgent):
    async def measure_connection_metrics(self):
        return METRICS


class InstantPolicy:
    def evaluate(self, metrics):
        return JUDGED


class InstantAction:
    async def execute(self, policy_result):
        return ACTED


class InstantModel(BaseModel):
    async def generate(self, prompt, **parameters):
        return ANSWER


def build(instant_policy=False):
    """The manager keeps its own connectivity policy and action unless `instant_policy` swaps in
    doubles that answer at once too (a stricter comparison: less shared work)."""
    manager = ExecutionManager()
    monitor, link = InstantMonitor(name="resources"), InstantLink("link")
    model = InstantModel(ModelType.OLLAMA, "llama")
    manager.register_agent(monitor)
    manager.register_agent(link)
    if instant_policy:
        manager.connectivity_policy = InstantPolicy()
        manager.connectivity_action_handler = InstantAction()
    manager.register_model(model)
    return manager, monitor, link, model


async def direct(manager, monitor, link, model, prompt):
    """The five operations as a hand-written coroutine awaits them, with nothing around them."""
    await monitor.check(prompt=prompt)
    metrics = await link.measure_connection_metrics()
    judged = manager.connectivity_policy.evaluate(metrics)
    await manager.connectivity_action_handler.execute(judged)
    return await model.generate(prompt)


async def per_call(make_call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await make_call()
    return (time.perf_counter() - start) / calls


async def measure_ratio(calls, rounds, instant_policy=False):
    manager, monitor, link, model = build(instant_policy)
    execute_times, direct_times = [], []
    for _ in range(rounds):  # interleaved, so a slow moment of the machine hits both alike
        execute_times.append(await per_call(lambda: manager.execute("prompt"), calls))
        direct_times.append(await per_call(lambda: direct(manager, monitor, link, model, "prompt"), calls))
    return min(execute_times), min(direct_times)


async def measure_growth(calls):
    manager = build()[0]
    process = psutil.Process()
    for _ in range(2000):  # warm caches, free lists and the allocator first
        await manager.execute("prompt")
    gc.collect()
    before = process.memory_info().rss
    for _ in range(calls):
        await manager.execute("prompt")
    gc.collect()
    return before, process.memory_info().rss


def verdict(ok):
    return "ok" if ok else "ABOVE TARGET"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="calls per timing round")
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the fastest counts")
    parser.add_argument("--memory-calls", type=int, default=100000, help="calls between the two RSS readings")
    args = parser.parse_args()

    execute_time, direct_time = asyncio.run(measure_ratio(args.calls, args.rounds))
    ratio = execute_time / direct_time
    strict_execute, strict_direct = asyncio.run(measure_ratio(args.calls, args.rounds, instant_policy=True))
    before, after = asyncio.run(measure_growth(args.memory_calls))
    growth = (after - before) / 2**20

    print("execute, one call:               %8.2f us" % (execute_time * 1e6))
    print("same operations awaited directly: %8.2f us" % (direct_time * 1e6))
    print("ratio:                            %8.2f  (target <= %.1f: %s)" % (ratio, RATIO_TARGET,
                                                                           verdict(ratio <= RATIO_TARGET)))
    print("with instant policy and action doubles: %.2f us / %.2f us = %.2f" % (
        strict_execute * 1e6, strict_direct * 1e6, strict_execute / strict_direct))
    print("RSS before %d calls:         %8.2f MiB" % (args.memory_calls, before / 2**20))
    print("RSS after:                        %8.2f MiB" % (after / 2**20))
    print("RSS growth:                       %8.2f MiB  (target < %.1f MiB: %s)" % (
        growth, GROWTH_TARGET_MIB, verdict(growth < GROWTH_TARGET_MIB)))
    return 0 if ratio <= RATIO_TARGET and growth < GROWTH_TARGET_MIB else 1


if __name__ == "__main__":
    sys.exit(main())
