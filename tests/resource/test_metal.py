"""The macOS GPU monitor, run against executable stand-ins for the macOS tools.

The stand-ins are small shell scripts placed alone on PATH, so the same tests run on Linux and on
a Mac (whose real tools they hide). Each one records its arguments, prints a prepared output and
exits with a prepared status.
"""

import inspect
import logging
import os
import platform
import re
import shlex
import subprocess
import sys
import time
import types

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

metal = pytest.importorskip("kavren.agents.resource_monitor.darwin.metal")
from kavren.agents.resource_monitor.darwin.metal import MetalGPUMonitor  # noqa: E402

LOGGER = "kavren.agents.resource_monitor.darwin.metal"
NOT_MACOS = "MetalGPUMonitor initialized on non-macOS platform. Functionality will be limited."
NO_PROFILER = "MetalGPUMonitor requires system_profiler which is not available"

PROFILER_ARGS = ["SPDisplaysDataType", "-json"]
IOREG_ARGS = ["-r", "-d", "1", "-k", "IOGPUUtilization"]
POWERMETRICS_ARGS = ["--samplers", "gpu_power", "-n", "1", "-i", "100", "--show-process-energy"]

TEN_MB = 10 * 1024 * 1024
NOT_UTF8 = b"\xff\xfe\xc3("


def int_refusal(digits):
    """The text of the error int() raises for a run of digits longer than it converts."""
    try:
        int(digits)
    except ValueError as error:
        return str(error)
    raise AssertionError("int() converted %d digits" % len(digits))


class Tools:
    """Stand-ins for `which`, `system_profiler`, `ioreg` and `powermetrics`, alone on PATH."""

    def __init__(self, root, monkeypatch):
        self.bin = root / "bin"
        self.data = root / "data"
        self.bin.mkdir()
        self.data.mkdir()
        monkeypatch.setenv("PATH", str(self.bin))

    def script(self, name, body, mode=0o755):
        """A shell script on PATH that logs its arguments, then runs `body`."""
        path = self.bin / name
        path.write_text("#!/bin/sh\necho \"$*\" >> %s\n%s" % (shlex.quote(str(self._log(name))), body))
        path.chmod(mode)
        return path

    def _log(self, name):
        return self.data / (name + ".calls")

    def which(self):
        # Like the real one: the program's path and status 0 when PATH has it, else status 1.
        return self.script("which", 'command -v "$1" || exit 1\n')

    def add(self, name, output=b"", status=0, mode=0o755):
        out = self.data / (name + ".out")
        out.write_bytes(output.encode() if isinstance(output, str) else output)
        return self.script(name, "/bin/cat %s\nexit %d\n" % (shlex.quote(str(out)), status), mode)

    def hang(self, name):
        """A tool that never ends of itself; its process id is in `<name>.pid`."""
        pid = self.data / (name + ".pid")
        self.script(name, "echo $$ > %s\nexec /bin/sleep 60\n" % shlex.quote(str(pid)))
        return pid

    def remove(self, name):
        (self.bin / name).unlink()

    def calls(self, name):
        log = self._log(name)
        return [line.split() for line in log.read_text().splitlines()] if log.exists() else []


@pytest.fixture
def tools(tmp_path, monkeypatch):
    return Tools(tmp_path, monkeypatch)


@pytest.fixture
def darwin(monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def monitor(tools, darwin, debug_log):
    """A monitor on "macOS" whose tool check passed; log records of its construction dropped."""
    tools.which()
    tools.add("system_profiler", PROFILER_M1)
    made = MetalGPUMonitor()
    debug_log.clear()
    return made


def profiler_output(*displays):
    import json

    return json.dumps({"SPDisplaysDataType": list(displays)})


PROFILER_M1 = profiler_output({"sppci_model": "Apple M1", "metal_support": "spdisplays_metal3"})


class TestConstruction:
    @pytest.mark.parametrize(
        "system, is_mac",
        [("Darwin", True), ("Linux", False), ("darwin", False), ("Windows", False)],
    )
    def test_is_mac_comes_from_platform_system(self, tools, monkeypatch, debug_log, system, is_mac):
        monkeypatch.setattr(platform, "system", lambda: system)
        tools.which()
        tools.add("system_profiler")
        made = MetalGPUMonitor()
        assert made.is_mac is is_mac
        assert records(debug_log) == ([] if is_mac else [("WARNING", NOT_MACOS)])
        # The check runs everywhere, and only asks whether the profiler exists.
        assert tools.calls("which") == [["system_profiler"]]
        assert tools.calls("system_profiler") == []

    @pytest.mark.parametrize(
        "setup, error, text",
        [
            ("profiler missing", subprocess.CalledProcessError,
             "Command '['which', 'system_profiler']' returned non-zero exit status 1."),
            ("which missing", FileNotFoundError, "[Errno 2] No such file or directory: 'which'"),
        ],
    )
    def test_without_the_profiler_there_is_no_monitor(self, tools, debug_log, setup, error, text):
        if setup == "profiler missing":
            tools.which()
        with pytest.raises(RuntimeError) as raised:
            MetalGPUMonitor()
        assert str(raised.value) == NO_PROFILER
        assert type(raised.value) is RuntimeError
        assert isinstance(raised.value.__context__, error)
        expected = [] if platform.system() == "Darwin" else [("WARNING", NOT_MACOS)]
        assert records(debug_log) == expected + [("ERROR", "system_profiler tool not available: " + text)]

    def test_a_which_that_cannot_run_reaches_the_caller(self, tools, darwin, debug_log):
        tools.script("which", "", mode=0o644)
        with pytest.raises(PermissionError):
            MetalGPUMonitor()
        assert records(debug_log) == []

    def test_other_errors_of_the_check_reach_the_caller(self, tools, darwin, monkeypatch):
        def broken(*args, **kwargs):
            raise OSError("no more processes")

        monkeypatch.setattr(metal, "subprocess", types.SimpleNamespace(
            run=broken, SubprocessError=subprocess.SubprocessError))
        with pytest.raises(OSError, match="no more processes"):
            MetalGPUMonitor()

    def test_runs_the_tools_exactly_as_documented(self, tools, darwin, monkeypatch):
        calls = []

        def run(args, **kwargs):
            calls.append((args, kwargs))
            return subprocess.CompletedProcess(args, 0, "" if kwargs.get("text") else b"", "")

        monkeypatch.setattr(metal, "subprocess", types.SimpleNamespace(
            run=run, SubprocessError=subprocess.SubprocessError))
        made = MetalGPUMonitor()
        made.get_gpu_info()
        made.get_gpu_utilization()
        assert calls == [
            (["which", "system_profiler"], {"check": True, "capture_output": True}),
            (["system_profiler"] + PROFILER_ARGS, {"capture_output": True, "text": True, "check": True}),
            (["ioreg"] + IOREG_ARGS, {"capture_output": True, "text": True, "check": True}),
            (["powermetrics"] + POWERMETRICS_ARGS, {"capture_output": True, "text": True, "timeout": 0.5}),
        ]


class TestDescriptions:
    def test_a_plain_class_with_its_description(self):
        assert type(MetalGPUMonitor) is type and MetalGPUMonitor.__bases__ == (object,)
        assert MetalGPUMonitor.__module__ == LOGGER
        assert MetalGPUMonitor.__doc__ == "Basic GPU monitoring using system information"
        assert metal.logger is logging.getLogger(LOGGER)

    @pytest.mark.parametrize(
        "method, description",
        [
            ("__init__", "Initialize the Metal GPU monitor with proper validation"),
            ("get_gpu_info", "Get GPU information"),
            ("estimate_performance_score", "Estimate relative performance score for ML workloads"),
            ("get_gpu_utilization", "Get real-time GPU utilization metrics using ioreg"),
        ],
    )
    def test_each_operation_is_plain_and_takes_only_the_instance(self, method, description):
        operation = getattr(MetalGPUMonitor, method)
        assert operation.__doc__.splitlines()[0] == description
        assert operation.__qualname__ == "MetalGPUMonitor." + method
        assert list(inspect.signature(operation).parameters) == ["self"]
        assert not inspect.iscoroutinefunction(operation)

    def test_the_info_probe_describes_its_pair(self):
        assert "(is_available, info_dict)" in MetalGPUMonitor.get_gpu_info.__doc__


class TestOffMacOS:
    @pytest.fixture(params=["at construction", "set later"])
    def not_mac(self, request, tools, monkeypatch):
        tools.which()
        tools.add("system_profiler", PROFILER_M1)
        tools.add("ioreg", 'IOGPUUtilization "GPU"=45')
        tools.add("powermetrics", "GPU active frequency: 900")
        if request.param == "at construction":
            monkeypatch.setattr(platform, "system", lambda: "Linux")
            return MetalGPUMonitor()
        monkeypatch.setattr(platform, "system", lambda: "Darwin")
        made = MetalGPUMonitor()
        made.is_mac = False
        return made

    def test_probes_report_nothing_and_run_nothing(self, not_mac, tools, debug_log):
        assert not_mac.get_gpu_info() == (False, None)
        assert not_mac.estimate_performance_score() is None
        assert not_mac.get_gpu_utilization() is None
        for tool in ("system_profiler", "ioreg", "powermetrics"):
            assert tools.calls(tool) == []
        assert records(debug_log) == []


class TestGpuInfo:
    @pytest.mark.parametrize(
        "displays, name, unified, metal, score",
        [
            pytest.param([{"sppci_model": "Apple M1", "metal_support": "spdisplays_metal3"}],
                         "Apple M1", True, True, 0.8, id="apple-silicon"),
            pytest.param([{"sppci_model": "Apple M2 Max"}], "Apple M2 Max", True, False, 0.8,
                         id="apple-without-metal"),
            pytest.param([{"sppci_model": "AMD Radeon Pro 5500M", "metal_support": "spdisplays_metal2"}],
                         "AMD Radeon Pro 5500M", False, True, 0.5, id="discrete-with-metal"),
            pytest.param([{"sppci_model": "apple m1", "metal_support": "yes"}], "apple m1", False, True, 0.5,
                         id="lower-case-apple-is-not-apple"),
            pytest.param([{"sppci_model": "Intel Iris", "metal_support": ""}], "Intel Iris", False, False, 0.3,
                         id="empty-metal-support"),
            pytest.param([{"metal_support": "spdisplays_metal3"}], "Unknown GPU", False, True, 0.5,
                         id="no-model-name"),
            pytest.param([{"sppci_model": "Intel UHD 630"}, {"sppci_model": "Apple M1", "metal_support": "x"}],
                         "Intel UHD 630", False, False, 0.3, id="only-the-first-counts"),
        ],
    )
    def test_facts_and_score(self, monitor, tools, debug_log, displays, name, unified, metal, score):
        tools.add("system_profiler", profiler_output(*displays))
        available, found = monitor.get_gpu_info()
        assert available is True
        assert found == {"name": name, "has_unified_memory": unified, "is_low_power": not unified,
                         "supports_metal": metal}
        assert list(found) == ["name", "has_unified_memory", "is_low_power", "supports_metal"]
        assert monitor.estimate_performance_score() == score
        # Asked afresh each time: nothing is cached.
        assert tools.calls("system_profiler") == [PROFILER_ARGS, PROFILER_ARGS]
        assert records(debug_log) == []

    def test_enormous_but_valid_output_is_read(self, monitor, tools):
        tools.add("system_profiler", PROFILER_M1 + " " * TEN_MB)
        assert monitor.get_gpu_info()[1]["name"] == "Apple M1"

    @pytest.mark.parametrize(
        "output",
        [profiler_output(), "{}", '{"SPDisplaysDataType": null}', '{"SPDisplaysDataType": {}}'],
        ids=["empty-list", "no-entry", "null", "empty-object"],
    )
    def test_no_displays_means_no_gpu_without_a_record(self, monitor, tools, debug_log, output):
        tools.add("system_profiler", output)
        assert monitor.get_gpu_info() == (False, None)
        assert monitor.estimate_performance_score() is None
        assert records(debug_log) == []

    @pytest.mark.parametrize(
        "output, status, cause",
        [
            pytest.param(PROFILER_M1, 2,
                         "Command '['system_profiler', 'SPDisplaysDataType', '-json']' returned non-zero exit status 2.",
                         id="non-zero-exit"),
            pytest.param("", 0, "Expecting value: line 1 column 1 (char 0)", id="empty"),
            pytest.param("not json at all", 0, "Expecting value", id="not-json"),
            pytest.param(PROFILER_M1[:30], 0, "", id="truncated"),
            pytest.param(NOT_UTF8 + PROFILER_M1.encode(), 0, "'utf-8' codec can't decode", id="not-utf-8"),
            pytest.param(b"\x00garbage" * (TEN_MB // 8), 0, "", id="10-MB-of-garbage"),
            pytest.param("[1, 2]", 0, "'list' object has no attribute 'get'", id="top-level-list"),
            pytest.param('{"SPDisplaysDataType": ["Apple M1"]}', 0, "'str' object has no attribute 'get'",
                         id="entry-not-an-object"),
            pytest.param('{"SPDisplaysDataType": [{"sppci_model": 7}]}', 0, "argument of type 'int' is not",
                         id="name-not-text"),
            pytest.param('{"SPDisplaysDataType": {"a": 1}}', 0, "0", id="displays-not-a-list"),
        ],
    )
    def test_bad_output_means_no_gpu_with_a_debug_record(self, monitor, tools, debug_log, output, status, cause):
        tools.add("system_profiler", output, status)
        assert monitor.get_gpu_info() == (False, None)
        assert monitor.estimate_performance_score() is None
        logged = records(debug_log)
        assert len(logged) == 2 and logged[0] == logged[1]
        level, message = logged[0]
        assert level == "DEBUG"
        assert message.startswith("Error getting GPU info: " + cause)

    def test_a_profiler_gone_after_construction_means_no_gpu(self, monitor, tools, debug_log):
        tools.remove("system_profiler")
        assert monitor.get_gpu_info() == (False, None)
        assert records(debug_log) == [
            ("DEBUG", "Error getting GPU info: [Errno 2] No such file or directory: 'system_profiler'")]


class TestPerformanceScoreOfDerivedMonitors:
    @pytest.mark.parametrize(
        "answer, score",
        [
            ((True, {"has_unified_memory": True}), 0.8),
            ((True, {"has_unified_memory": False, "supports_metal": True}), 0.5),
            ((True, {"supports_metal": True}), 0.5),
            ((True, {"name": "x"}), 0.3),
            ((True, {}), None),
            ((True, None), None),
            ((False, {"has_unified_memory": True}), None),
            ([1, {"has_unified_memory": True}], 0.8),
        ],
    )
    def test_score_follows_the_instances_own_probe(self, answer, score):
        class Derived(MetalGPUMonitor):
            def get_gpu_info(self):
                return answer

        derived = Derived.__new__(Derived)
        assert derived.estimate_performance_score() == score

    @pytest.mark.parametrize(
        "answer, error, text",
        [
            ((True,), ValueError, "not enough values to unpack (expected 2, got 1)"),
            ((True, {}, None), ValueError, "too many values to unpack (expected 2)"),
            (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ],
    )
    def test_a_malformed_answer_raises_as_unpacking_does(self, answer, error, text):
        class Derived(MetalGPUMonitor):
            def get_gpu_info(self):
                return answer

        with pytest.raises(error) as raised:
            Derived.__new__(Derived).estimate_performance_score()
        assert str(raised.value) == text

    def test_errors_of_the_probe_are_not_caught(self):
        class Derived(MetalGPUMonitor):
            def get_gpu_info(self):
                raise KeyError("boom")

        with pytest.raises(KeyError):
            Derived.__new__(Derived).estimate_performance_score()


NO_REGISTRY_RECORD = "+-o Root  <class IORegistryEntry>\n"


class TestRegistryProbe:
    @pytest.mark.parametrize(
        "output, load",
        [
            pytest.param('"IOGPUUtilization" = {"GPU"=45,"MemController"=12}',
                         {"gpu_utilization": 0.45, "memory_utilization": 0.12}, id="both"),
            pytest.param('"MemController"=12 "GPU"=45 IOGPUUtilization',
                         {"gpu_utilization": 0.45, "memory_utilization": 0.12}, id="order-of-keys-is-fixed"),
            pytest.param("IOGPUUtilization = {}", {}, id="neither"),
            pytest.param('IOGPUUtilization "GPU"=250', {"gpu_utilization": 2.5}, id="above-100-unclamped"),
            pytest.param('IOGPUUtilization "GPU"=0', {"gpu_utilization": 0.0}, id="zero"),
            pytest.param('IOGPUUtilization "MemController"=7', {"memory_utilization": 0.07}, id="memory-only"),
            pytest.param('IOGPUUtilization "GPU"=x "GPU"= "GPU"=33 "GPU"=44', {"gpu_utilization": 0.33},
                         id="first-match-with-digits"),
            pytest.param('IOGPUUtilization "GPU"=\u0664\u0665', {"gpu_utilization": 0.45}, id="arabic-indic-digits"),
            pytest.param('IOGPUUtilization "GPU"=\uff14\uff15x', {"gpu_utilization": 0.45}, id="fullwidth-digits"),
            pytest.param('IOGPUUtilization "GPU"=\u00b2 "GPU"=5', {"gpu_utilization": 0.05}, id="superscript-no-digit"),
            pytest.param('IOGPUUtilization "gpu"=45 "GPU" = 45', {}, id="exact-spelling-only"),
            pytest.param('IOGPUUtilization "GPU"=', {}, id="truncated"),
            pytest.param('IOGPUUtilization "GPU"=' + "9" * 300, {"gpu_utilization": int("9" * 300) / 100.0}, id="long-number"),
            pytest.param("IOGPUUtilization" + "x" * TEN_MB + '"GPU"=61', {"gpu_utilization": 0.61}, id="10-MB"),
        ],
    )
    def test_registry_load(self, monitor, tools, debug_log, output, load):
        tools.add("ioreg", output)
        tools.add("powermetrics", "GPU active frequency: 900")
        result = monitor.get_gpu_utilization()
        assert result == load
        assert list(result) == list(load)
        assert tools.calls("ioreg") == [IOREG_ARGS]
        assert tools.calls("powermetrics") == []
        assert records(debug_log) == []

    @pytest.mark.parametrize(
        "output, status, cause",
        [
            pytest.param('IOGPUUtilization "GPU"=45', 1,
                         "Command '['ioreg', '-r', '-d', '1', '-k', 'IOGPUUtilization']' "
                         "returned non-zero exit status 1.", id="non-zero-exit"),
            pytest.param(NOT_UTF8 + b'IOGPUUtilization "GPU"=45', 0, "'utf-8' codec can't decode",
                         id="not-utf-8"),
            pytest.param('IOGPUUtilization "GPU"=' + "1" * 5000, 0, int_refusal("1" * 5000),
                         id="more-digits-than-int-converts"),
        ],
    )
    def test_failed_registry_probe_means_nothing_and_no_power_sample(
        self, monitor, tools, debug_log, output, status, cause
    ):
        tools.add("ioreg", output, status)
        tools.add("powermetrics", "GPU active frequency: 900")
        assert monitor.get_gpu_utilization() is None
        assert tools.calls("powermetrics") == []
        [(level, message)] = records(debug_log)
        assert level == "DEBUG"
        assert message.startswith("Error getting GPU utilization: " + cause)

    @pytest.mark.parametrize("gone", ["ioreg", "powermetrics"])
    def test_a_missing_tool_reaches_the_caller(self, monitor, tools, gone):
        tools.add("ioreg", NO_REGISTRY_RECORD)
        tools.add("powermetrics", "GPU active frequency: 900")
        tools.remove(gone)
        with pytest.raises(FileNotFoundError):
            monitor.get_gpu_utilization()

    def test_a_tool_that_may_not_run_reaches_the_caller(self, monitor, tools):
        tools.add("ioreg", 'IOGPUUtilization "GPU"=45', mode=0o644)
        with pytest.raises(PermissionError):
            monitor.get_gpu_utilization()

    def test_a_huge_number_overflows_as_the_division_does(self, monitor, tools):
        # Within int()'s limit but beyond a float: the division's own error, which no guard names.
        tools.add("ioreg", 'IOGPUUtilization "GPU"=' + "9" * 400)
        with pytest.raises(OverflowError):
            monitor.get_gpu_utilization()


def frequencies(active=None, idle=None, maximum=None):
    lines = ["**** GPU usage ****"]
    for label, value in (("active", active), ("idle", idle), ("max", maximum)):
        if value is not None:
            lines.append("GPU %s frequency: %s MHz" % (label, value))
    return "\n".join(lines) + "\n"


class TestPowerSample:
    @pytest.mark.parametrize(
        "output, load",
        [
            pytest.param(frequencies(900, 400, 1400), {"gpu_utilization": 0.5}, id="between-idle-and-max"),
            pytest.param(frequencies(900, 400), {"gpu_utilization": 1.0}, id="no-max-line"),
            pytest.param(frequencies(700, maximum=1400), {"gpu_utilization": 0.5}, id="no-idle-line"),
            pytest.param(frequencies(500, 400, 400), {"gpu_utilization": 0.0}, id="max-equal-to-idle"),
            pytest.param(frequencies(500, 400, 300), {"gpu_utilization": 0.0}, id="max-below-idle"),
            pytest.param(frequencies(300, 400, 1400), {"gpu_utilization": -0.1}, id="active-below-idle"),
            pytest.param(frequencies(2000, 400, 1400), {"gpu_utilization": 1.6}, id="active-above-max"),
            pytest.param(frequencies(0), {"gpu_utilization": 0.0}, id="all-zero"),
            pytest.param(frequencies(idle=400, maximum=1400), {}, id="no-active-line"),
            pytest.param("GPU active frequency: ", {}, id="truncated"),
            pytest.param("x" * TEN_MB + frequencies(900, 400, 1400), {"gpu_utilization": 0.5}, id="10-MB"),
        ],
    )
    def test_load_from_frequencies(self, monitor, tools, debug_log, output, load):
        tools.add("ioreg", NO_REGISTRY_RECORD)
        tools.add("powermetrics", output)
        assert monitor.get_gpu_utilization() == load
        assert tools.calls("powermetrics") == [POWERMETRICS_ARGS]
        assert records(debug_log) == []

    @pytest.mark.parametrize("registry", ["", NO_REGISTRY_RECORD, "x" * TEN_MB], ids=["empty", "no-record", "10-MB"])
    def test_any_registry_output_without_the_record_leads_to_the_sample(self, monitor, tools, registry):
        tools.add("ioreg", registry)
        tools.add("powermetrics", frequencies(900, 400, 1400))
        assert monitor.get_gpu_utilization() == {"gpu_utilization": 0.5}

    @pytest.mark.parametrize(
        "output, status",
        [
            pytest.param(frequencies(900, 400, 1400), 1, id="non-zero-exit"),
            pytest.param("no graphics here", 0, id="no-GPU-text"),
            pytest.param("", 0, id="empty"),
            pytest.param("gpu active frequency: 900", 0, id="lower-case"),
            pytest.param("y" * TEN_MB, 0, id="10-MB-without-GPU"),
        ],
    )
    def test_no_sample_means_nothing_without_a_record(self, monitor, tools, debug_log, output, status):
        tools.add("ioreg", NO_REGISTRY_RECORD)
        tools.add("powermetrics", output, status)
        assert monitor.get_gpu_utilization() is None
        assert records(debug_log) == []

    @pytest.mark.parametrize(
        "output, cause",
        [
            pytest.param(NOT_UTF8 + frequencies(900).encode(), "'utf-8' codec can't decode", id="not-utf-8"),
            pytest.param(frequencies(900, "4" * 4301), int_refusal("4" * 4301), id="over-long-idle"),
        ],
    )
    def test_bad_sample_means_nothing_with_a_debug_record(self, monitor, tools, debug_log, output, cause):
        tools.add("ioreg", NO_REGISTRY_RECORD)
        tools.add("powermetrics", output)
        assert monitor.get_gpu_utilization() is None
        [(level, message)] = records(debug_log)
        assert (level, message[: len(cause) + 31]) == ("DEBUG", "Error getting GPU utilization: " + cause)

    def test_a_hanging_sample_is_stopped_at_its_time_out(self, monitor, tools, debug_log):
        tools.add("ioreg", NO_REGISTRY_RECORD)
        pid_file = tools.hang("powermetrics")
        started = time.monotonic()
        assert monitor.get_gpu_utilization() is None
        elapsed = time.monotonic() - started
        # The tool would sleep for a minute; the call ends near its half second instead.
        assert elapsed < 10
        assert records(debug_log) == [(
            "DEBUG",
            "Error getting GPU utilization: Command '%r' timed out after 0.5 seconds"
            % (["powermetrics"] + POWERMETRICS_ARGS),
        )]
        # And the tool's process has ended (and been reaped) by the time the call returns.
        with pytest.raises(ProcessLookupError):
            os.kill(int(pid_file.read_text()), 0)


# ---------------------------------------------------------------------------------------------
# The native pattern matching against Python's own `re`, on generated tool output.

def reference_load(registry, sample, status):
    """The load as Python's `re` and int() find it in the two outputs."""
    def number(pattern, text):
        found = re.search(pattern, text)
        return int(found.group(1)) if found else None

    try:
        if "IOGPUUtilization" in registry:
            load = {}
            gpu = number(r'"GPU"=(\d+)', registry)
            if gpu is not None:
                load["gpu_utilization"] = gpu / 100.0
            memory = number(r'"MemController"=(\d+)', registry)
            if memory is not None:
                load["memory_utilization"] = memory / 100.0
            return load
        if status == 0 and "GPU" in sample:
            load = {}
            active = number(r"GPU active frequency: (\d+)", sample)
            if active is not None:
                idle = number(r"GPU idle frequency: (\d+)", sample)
                idle = 0 if idle is None else idle
                maximum = number(r"GPU max frequency: (\d+)", sample)
                maximum = active if maximum is None else maximum
                load["gpu_utilization"] = (active - idle) / (maximum - idle) if maximum > idle else 0.0
            return load
        return None
    except ValueError:
        return None


PIECES = [
    '"GPU"=', '"MemController"=', '"GPU"', '"MemController', "IOGPUUtilization", "GPU active frequency: ",
    "GPU idle frequency: ", "GPU max frequency: ", "GPU ", "GPU", " ", "\n", "=", '"', ": ", "\r\n",
]
# ASCII, Arabic-Indic, Devanagari, fullwidth and mathematical digits (all decimal), and numeric
# characters that are not decimal digits.
DIGITS = "0123456789\u0660\u0663\u0669\u0966\u096f\uff10\uff19\U0001d7ce\U0001d7ff\u00b2\u00bd\u2167\u0f33"
PATTERN_TEXTS = ['"GPU"=', '"MemController"=', "GPU active frequency: ", "GPU idle frequency: ",
                 "GPU max frequency: "]
# A pattern's own text followed by digits, so that generated outputs match often.
field = st.tuples(st.sampled_from(PATTERN_TEXTS), st.text(DIGITS, min_size=1, max_size=8)).map("".join)
tool_output = st.lists(
    st.one_of(
        field,
        st.sampled_from(PIECES),
        st.text(DIGITS, min_size=1, max_size=8),
        st.text(max_size=3),
        st.just("7" * 4301),
    ),
    max_size=24,
).map("".join)


class FakeTools:
    """`subprocess` as the module sees it, answering with prepared outputs."""

    SubprocessError = subprocess.SubprocessError

    def __init__(self, registry, sample, status):
        self.outputs = {"ioreg": (0, registry), "powermetrics": (status, sample), "which": (0, b"")}

    def run(self, args, **kwargs):
        status, output = self.outputs[args[0]]
        return subprocess.CompletedProcess(args, status, output, "")


class TestMatchingAgreesWithPythonRe:
    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(registry=st.one_of(tool_output, tool_output.map("IOGPUUtilization".__add__)),
           sample=tool_output, status=st.sampled_from([0, 0, 1]))
    @example(registry='IOGPUUtilization "GPU"=\U0001d7ff9', sample="", status=0)
    @example(registry="", sample="GPU active frequency: 9\u00b2 GPU idle frequency: 3", status=0)
    def test_same_load_as_re(self, darwin, registry, sample, status):
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(metal, "subprocess", FakeTools(registry, sample, status))
            found = MetalGPUMonitor().get_gpu_utilization()
        expected = reference_load(registry, sample, status)
        assert found == expected
        if expected:
            assert list(found) == list(expected)


class TestResourceMonitorOnMacOS:
    """The resource monitor agent fills its "gpu" section from this monitor on macOS."""

    @pytest.fixture
    def agent(self, monkeypatch):
        pytest.importorskip("kavren.agents.resource_monitor.policies")
        import kavren.agents.resource_monitor as resource_monitor

        def make(platform_name):
            monkeypatch.setattr(resource_monitor, "sys", types.SimpleNamespace(platform=platform_name))
            unreachable = {name: 1e9 for name in resource_monitor.THRESHOLD_NAMES if name != "gpu_threshold"}
            return resource_monitor.ResourceMonitor(custom_thresholds=unreachable)

        return make

    async def test_gpu_section_comes_from_the_tools(self, agent, tools, darwin):
        tools.which()
        tools.add("system_profiler", PROFILER_M1)
        tools.add("ioreg", '"IOGPUUtilization" = {"GPU"=45,"MemController"=12}')
        monitor = agent("darwin")
        assert (await monitor.collect_metrics())["gpu"] == {
            "available": True, "name": "Apple M1", "utilization": 0.45}
        assert await monitor.check(prompt="hi") == {
            "target": "local_gpu",
            "state": "available",
            "reason": "GPU available with Apple M1 (utilization: 45.0%)",
        }

    async def test_unknown_load_keeps_the_gpu_with_unknown_utilization(self, agent, tools, darwin):
        tools.which()
        tools.add("system_profiler", PROFILER_M1)
        tools.add("ioreg", "", status=1)
        gpu = (await agent("darwin").collect_metrics())["gpu"]
        assert gpu == {"available": True, "name": "Apple M1", "utilization": None}

    async def test_without_the_profiler_there_is_no_gpu(self, agent, tools, darwin):
        tools.which()
        assert (await agent("darwin").collect_metrics())["gpu"] == {"available": False}

    async def test_elsewhere_the_section_stays_as_it_is_and_no_tool_runs(self, agent, tools, darwin):
        tools.which()
        tools.add("system_profiler", PROFILER_M1)
        assert (await agent("linux").collect_metrics())["gpu"] == {"available": False}
        assert tools.calls("which") == [] and tools.calls("system_profiler") == []
