"""The resource monitor agent: reads the machine's load and turns it into a routing hint.

Importing `kavren.agents.resource_monitor.policies` runs this file first, and that module is
meant to be as cheap to import as a couple of standard modules. So psutil, the policy
module and the GPU monitor are imported only when a monitor is built or checked.
"""

import sys

from kavren.agents.base import BaseAgent

__all__ = ["ResourceMonitor", "THRESHOLD_NAMES"]


def _logger():
    # `logging` costs more to import than the policy module itself, so it waits until needed.
    import logging

    return logging.getLogger(__name__)

# The constructor parameters of ResourcePolicy, which custom thresholds may set.
THRESHOLD_NAMES = (
    "cpu_threshold",
    "memory_threshold",
    "load_threshold",
    "gpu_threshold",
    "critical_cpu",
    "critical_memory",
    "critical_gpu",
)


class ResourceMonitor(BaseAgent):
    """Agent whose check classifies a live system snapshot with `ResourcePolicy`.

    `custom_thresholds` maps threshold names to numbers; an entry holding None, like a
    missing one, keeps that threshold's default, which is how the API passes fields the
    caller left null.
    """

    def __init__(self, name="resource_monitor", custom_thresholds=None):
        super().__init__(name)
        from kavren.agents.resource_monitor.policies import ResourcePolicy

        self.policy = ResourcePolicy(**_given_thresholds(custom_thresholds))
        self._gpu_monitor = None
        self._gpu_facts = None
        self._gpu_probed = False

    async def initialize(self):
        """Open psutil's first CPU-usage window.

        psutil measures CPU usage between two calls, so this makes the first check report real
        usage instead of psutil's meaningless 0.0. It waits until here, not construction: a
        client that never checks (a command that only reads its configuration) never loads
        psutil.
        """
        _psutil().cpu_percent(interval=None)
        return True

    async def check(self, prompt=None):
        """Evaluate the current snapshot; the prompt does not change the machine's state."""
        metrics = await self.collect_metrics()
        result = self.policy.evaluate(metrics)
        return {"target": result.target.value, "state": result.state.value, "reason": result.reason}

    async def collect_metrics(self):
        """One system metrics snapshot in the shape the resource policy reads."""
        psutil = _psutil()
        cpu = {"usage_percent": psutil.cpu_percent(interval=None)}
        if hasattr(psutil, "getloadavg"):
            one, five, fifteen = psutil.getloadavg()
            cpu["load_average"] = {"1min": one, "5min": five, "15min": fifteen}
        memory = {"ram": {"usage_percent": psutil.virtual_memory().percent}}
        return {"cpu": cpu, "memory": memory, "gpu": await self._gpu_section()}

    async def _gpu_section(self):
        if not self._gpu_probed:
            self._gpu_probed = True
            self._gpu_monitor = _make_gpu_monitor()
        if self._gpu_monitor is None:
            return {"available": False}
        # The GPU monitor runs macOS tools as blocking child processes; a worker thread keeps
        # them off the event loop that the rest of the request shares.
        import asyncio

        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self._read_gpu)

    def _read_gpu(self):
        monitor = self._gpu_monitor
        if self._gpu_facts is None:
            # GPU facts come from system_profiler, which is slow and whose answer does not
            # change while the process runs, so it is asked once.
            available, info = monitor.get_gpu_info()
            self._gpu_facts = info if available and info else {}
        if not self._gpu_facts:
            return {"available": False}
        try:
            load = monitor.get_gpu_utilization()
        except Exception as error:
            _logger().debug("GPU load unavailable: %s", error)
            load = None
        return {
            "available": True,
            "name": self._gpu_facts.get("name", "Unknown GPU"),
            "utilization": load.get("gpu_utilization") if load else None,
        }


def _given_thresholds(custom_thresholds):
    if custom_thresholds is None:
        return {}
    if not isinstance(custom_thresholds, dict):
        raise TypeError(
            "custom_thresholds must be a dict, not %s" % type(custom_thresholds).__name__
        )
    unknown = [key for key in custom_thresholds if key not in THRESHOLD_NAMES]
    if unknown:
        raise ValueError("Unknown resource thresholds: %s" % ", ".join(map(str, unknown)))
    return {key: value for key, value in custom_thresholds.items() if value is not None}


def _make_gpu_monitor():
    """The macOS GPU monitor, or None where there is none to use."""
    if sys.platform != "darwin":
        return None
    try:
        from kavren.agents.resource_monitor.darwin.metal import MetalGPUMonitor

        return MetalGPUMonitor()
    except Exception as error:
        _logger().info("GPU monitoring unavailable: %s", error)
        return None


def _psutil():
    import psutil

    return psutil
