import json
import subprocess
import sys
import types

import pytest

import kavren.agents.resource_monitor as resource_monitor
from kavren.agents.base import BaseAgent

DEFAULT_THRESHOLDS = {
    "cpu_percent": 80.0,
    "memory_percent": 85.0,
    "load_average_5min": 4.0,
    "gpu_percent": 85.0,
    "critical_cpu": 90.0,
    "critical_memory": 95.0,
    "critical_gpu": 95.0,
}
# Thresholds no machine reaches, so that a check is decided by the GPU alone.
UNREACHABLE = {name: 1e9 for name in resource_monitor.THRESHOLD_NAMES if name != "gpu_threshold"}


def _policies():
    return pytest.importorskip("kavren.agents.resource_monitor.policies")


@pytest.fixture
def make_monitor():
    _policies()
    return resource_monitor.ResourceMonitor


class TestBaseAgent:
    def test_holds_its_name(self):
        assert BaseAgent("watcher").name == "watcher"

    def test_rejects_a_name_that_is_not_text(self):
        with pytest.raises(TypeError):
            BaseAgent(None)

    async def test_lifecycle_succeeds_without_anything_to_do(self):
        agent = BaseAgent("watcher")
        assert await agent.initialize() is True
        assert await agent.shutdown() is None

    async def test_check_is_left_to_concrete_agents(self):
        with pytest.raises(NotImplementedError):
            await BaseAgent("watcher").check(prompt="hi")


def _modules_loaded_by(statement):
    code = (
        "import json, sys; before = set(sys.modules); %s; "
        "print(json.dumps(sorted(set(sys.modules) - before)))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code % statement], capture_output=True, text=True, check=True
    )
    return set(json.loads(result.stdout))


def test_importing_the_resource_monitor_package_costs_no_more_than_the_standard_basics():
    baseline = _modules_loaded_by("import dataclasses, enum, logging")
    loaded = _modules_loaded_by("import kavren.agents.resource_monitor")
    extra = {name for name in loaded - baseline if name.split(".")[0] != "kavren"}
    assert extra == set()


def test_importing_the_policies_module_does_not_load_psutil():
    _policies()
    assert "psutil" not in _modules_loaded_by("import kavren.agents.resource_monitor.policies")


def test_psutil_waits_for_the_monitors_initialisation():
    # A client that never checks (a command that only reads its configuration) never pays for it.
    assert "psutil" not in _modules_loaded_by(
        "from kavren.agents.resource_monitor import ResourceMonitor; ResourceMonitor()")
    assert "psutil" in _modules_loaded_by(
        "import asyncio; from kavren.agents.resource_monitor import ResourceMonitor; "
        "assert asyncio.run(ResourceMonitor().initialize()) is True")


class TestResourceMonitorThresholds:
    def test_defaults_without_custom_thresholds(self, make_monitor):
        monitor = make_monitor(name="api_resource_monitor", custom_thresholds=None)
        assert monitor.name == "api_resource_monitor"
        assert isinstance(monitor, BaseAgent)
        assert monitor.policy.thresholds == DEFAULT_THRESHOLDS

    def test_entries_holding_none_keep_their_defaults(self, make_monitor):
        custom = dict.fromkeys(resource_monitor.THRESHOLD_NAMES)
        custom.update(cpu_threshold=70, critical_gpu=99.5)
        monitor = make_monitor(custom_thresholds=custom)
        assert monitor.policy.thresholds == dict(
            DEFAULT_THRESHOLDS, cpu_percent=70.0, critical_gpu=99.5
        )

    @pytest.mark.parametrize(
        "custom, error",
        [
            ({"cpu": 50.0}, ValueError),
            ([("cpu_threshold", 50.0)], TypeError),
            ({"cpu_threshold": "high"}, TypeError),
        ],
    )
    def test_bad_custom_thresholds_are_refused(self, make_monitor, custom, error):
        with pytest.raises(error):
            make_monitor(custom_thresholds=custom)


class TestResourceMonitorCheck:
    async def test_snapshot_has_the_entries_the_policy_reads(self, make_monitor):
        metrics = await make_monitor().collect_metrics()
        assert 0.0 <= metrics["cpu"]["usage_percent"] <= 100.0
        assert metrics["cpu"]["load_average"]["5min"] >= 0.0
        assert 0.0 < metrics["memory"]["ram"]["usage_percent"] <= 100.0
        if sys.platform != "darwin":
            assert metrics["gpu"] == {"available": False}

    async def test_cpu_usage_is_read_without_sleeping(self, make_monitor, monkeypatch):
        import psutil

        intervals = []
        real = psutil.cpu_percent

        def recording(interval=None, percpu=False):
            intervals.append(interval)
            return real(interval=interval, percpu=percpu)

        monkeypatch.setattr(psutil, "cpu_percent", recording)
        monitor = make_monitor()
        await monitor.check(prompt="hi")
        assert intervals and all(interval is None for interval in intervals)

    @pytest.mark.parametrize(
        "custom, expected",
        [
            (
                {"critical_cpu": -1.0},
                {"target": "cloud", "state": "critical", "reason": "System resources critically low"},
            ),
            (
                dict(UNREACHABLE, gpu_threshold=1e9),
                {"target": "local_cpu", "state": "available", "reason": "Sufficient CPU resources available"},
            ),
        ],
    )
    async def test_check_reports_the_policy_finding_as_texts(self, make_monitor, custom, expected):
        if sys.platform == "darwin":
            pytest.skip("a Mac may report a GPU, which changes the finding")
        result = await make_monitor(custom_thresholds=custom).check(prompt="hello")
        assert result == expected


class FakeMetalMonitor:
    """Stands in for the macOS GPU monitor, whose tools exist only on a Mac."""

    info = (True, {"name": "Apple M1", "has_unified_memory": True})
    load = {"gpu_utilization": 0.5}
    info_calls = 0

    def get_gpu_info(self):
        type(self).info_calls += 1
        return self.info

    def get_gpu_utilization(self):
        if isinstance(self.load, Exception):
            raise self.load
        return self.load


@pytest.fixture
def on_macos(monkeypatch):
    """Pretends to run on macOS with a GPU monitor module that reports `FakeMetalMonitor`."""
    monitor_class = type("Monitor", (FakeMetalMonitor,), {"info_calls": 0})
    metal = types.ModuleType("kavren.agents.resource_monitor.darwin.metal")
    metal.MetalGPUMonitor = monitor_class
    monkeypatch.setitem(sys.modules, metal.__name__, metal)
    monkeypatch.setattr(resource_monitor, "sys", types.SimpleNamespace(platform="darwin"))
    return monitor_class


class TestResourceMonitorGpu:
    async def test_gpu_findings_reach_the_policy(self, make_monitor, on_macos):
        monitor = make_monitor(custom_thresholds=UNREACHABLE)
        assert (await monitor.collect_metrics())["gpu"] == {
            "available": True,
            "name": "Apple M1",
            "utilization": 0.5,
        }
        assert await monitor.check(prompt="hi") == {
            "target": "local_gpu",
            "state": "available",
            "reason": "GPU available with Apple M1 (utilization: 50.0%)",
        }
        assert on_macos.info_calls == 1

    async def test_failing_load_probe_leaves_the_gpu_with_unknown_load(self, make_monitor, on_macos):
        on_macos.load = FileNotFoundError("ioreg")
        gpu = (await make_monitor().collect_metrics())["gpu"]
        assert gpu == {"available": True, "name": "Apple M1", "utilization": None}

    async def test_no_gpu_information_means_no_gpu(self, make_monitor, on_macos):
        on_macos.info = (False, None)
        assert (await make_monitor().collect_metrics())["gpu"] == {"available": False}

    async def test_monitor_that_cannot_start_means_no_gpu(self, make_monitor, on_macos):
        def refuse(self):
            raise RuntimeError("MetalGPUMonitor requires system_profiler which is not available")

        on_macos.__init__ = refuse
        assert (await make_monitor().collect_metrics())["gpu"] == {"available": False}
