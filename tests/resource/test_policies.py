"""The resource policy: how a system metrics snapshot becomes a state, a target and a reason."""

import concurrent.futures
import copy
import dataclasses
import enum
import importlib.machinery
import inspect
import logging
import pickle
import pydoc
import re
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from kavren.agents.resource_monitor import policies
from kavren.agents.resource_monitor.policies import (
    ExecutionTarget,
    PolicyResult,
    ResourcePolicy,
    ResourceState,
)

LOGGER = "kavren.agents.resource_monitor.policies"

AVAILABLE = ResourceState.AVAILABLE
CONSTRAINED = ResourceState.CONSTRAINED
CRITICAL = ResourceState.CRITICAL
LOCAL_CPU = ExecutionTarget.LOCAL_CPU
LOCAL_GPU = ExecutionTarget.LOCAL_GPU
CLOUD = ExecutionTarget.CLOUD

SUFFICIENT = "Sufficient CPU resources available"
CRITICALLY_LOW = "System resources critically low"
RESOURCES_CONSTRAINED = "System resources constrained"

DEFAULT_THRESHOLDS = [
    ("cpu_threshold", "cpu_percent", 80.0),
    ("memory_threshold", "memory_percent", 85.0),
    ("load_threshold", "load_average_5min", 4.0),
    ("gpu_threshold", "gpu_percent", 85.0),
    ("critical_cpu", "critical_cpu", 90.0),
    ("critical_memory", "critical_memory", 95.0),
    ("critical_gpu", "critical_gpu", 95.0),
]


def snapshot(cpu=None, load=None, ram=None, gpu=None):
    """A system metrics dictionary holding only the entries given."""
    metrics = {}
    if cpu is not None or load is not None:
        section = metrics["cpu"] = {}
        if cpu is not None:
            section["usage_percent"] = cpu
        if load is not None:
            section["load_average"] = {"5min": load}
    if ram is not None:
        metrics["memory"] = {"ram": {"usage_percent": ram}}
    if gpu is not None:
        metrics["gpu"] = gpu
    return metrics


def gpu_reason(name, display):
    return "GPU available with %s (utilization: %s%%)" % (name, display)


def python_error_text(operation):
    """The text of the error that the interpreter raises for `operation`."""
    try:
        operation()
    except Exception as error:  # noqa: BLE001 - any error is what we want the text of
        return str(error)
    raise AssertionError("operation did not fail")


class Halt(BaseException):
    """Not an ordinary error: must pass through the policy's guard."""


class BadTruth:
    def __bool__(self):
        raise ValueError("no truth value here")


class LookupOnly:
    """A section that is no dictionary but answers `get`, as the policy reads sections."""

    def __init__(self, entries):
        self.entries = entries

    def get(self, key, default=None):
        return self.entries.get(key, default)


class RecordingSection(dict):
    """A dictionary section that records which entries were read through its own `get`."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return super().get(key, default)


class MetricsDict(dict):
    pass


@pytest.fixture
def policy():
    return ResourcePolicy()


@pytest.fixture
def policy_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


# --- classification -----------------------------------------------------------------------------


def test_an_empty_snapshot_is_available_on_the_cpu_and_carries_the_callers_dict(policy):
    metrics = {}
    result = policy.evaluate(metrics)
    assert result == PolicyResult(state=AVAILABLE, target=LOCAL_CPU, reason=SUFFICIENT, metrics={})
    assert result.metrics is metrics


@pytest.mark.parametrize(
    "metrics, state, target, reason",
    [
        # CPU: constrained above 80, critical above 90, equality never raises the state
        pytest.param(snapshot(cpu=80.0), AVAILABLE, LOCAL_CPU, SUFFICIENT, id="cpu-at-constrained-bound"),
        pytest.param(snapshot(cpu=80.01), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="cpu-above-80"),
        pytest.param(snapshot(cpu=90.0), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="cpu-at-critical-bound"),
        pytest.param(snapshot(cpu=90.5), CRITICAL, CLOUD, CRITICALLY_LOW, id="cpu-above-90"),
        # RAM
        pytest.param(snapshot(ram=85.0), AVAILABLE, LOCAL_CPU, SUFFICIENT, id="ram-at-constrained-bound"),
        pytest.param(snapshot(ram=85.5), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="ram-above-85"),
        pytest.param(snapshot(ram=95.0), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="ram-at-critical-bound"),
        pytest.param(snapshot(ram=95.01), CRITICAL, CLOUD, CRITICALLY_LOW, id="ram-above-95"),
        # five-minute load: constrained only, never critical
        pytest.param(snapshot(load=4.0), AVAILABLE, LOCAL_CPU, SUFFICIENT, id="load-at-bound"),
        pytest.param(snapshot(load=4.01), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="load-above-4"),
        pytest.param(snapshot(load=400), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="load-huge"),
        # numbers of any kind compare by value
        pytest.param(snapshot(cpu=91), CRITICAL, CLOUD, CRITICALLY_LOW, id="cpu-whole-number"),
        pytest.param(snapshot(cpu=90), CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="cpu-whole-at-bound"),
        pytest.param(snapshot(cpu=Fraction(181, 2)), CRITICAL, CLOUD, CRITICALLY_LOW, id="cpu-fraction"),
        pytest.param(snapshot(cpu=Decimal("90.5")), CRITICAL, CLOUD, CRITICALLY_LOW, id="cpu-decimal"),
        pytest.param(snapshot(cpu=True), AVAILABLE, LOCAL_CPU, SUFFICIENT, id="cpu-bool"),
        # the critical test comes first, whichever resource makes it true
        pytest.param(
            snapshot(cpu=95.0, gpu={"available": True, "utilization": 0.0, "name": "M1"}),
            CRITICAL, CLOUD, CRITICALLY_LOW, id="critical-cpu-beats-idle-gpu",
        ),
        pytest.param(
            snapshot(cpu=85.0, gpu={"available": True, "utilization": 0.99}),
            CRITICAL, CLOUD, CRITICALLY_LOW, id="critical-gpu-beats-constrained-cpu",
        ),
        pytest.param(
            snapshot(cpu=85.0, ram=99.0, load=10), CRITICAL, CLOUD, CRITICALLY_LOW, id="mixed-critical-ram",
        ),
        # entries the policy does not know are ignored
        pytest.param(
            {"cpu": {"usage_percent": 10, "cores": 8}, "disk": {"usage_percent": 99}, "network": None},
            AVAILABLE, LOCAL_CPU, SUFFICIENT, id="unknown-entries",
        ),
    ],
)
def test_cpu_memory_and_load_classification(policy, metrics, state, target, reason):
    result = policy.evaluate(metrics)
    assert (result.state, result.target, result.reason) == (state, target, reason)
    assert result.metrics is metrics


@pytest.mark.parametrize(
    "gpu, state, target, reason",
    [
        pytest.param({"available": True, "utilization": 0.5, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", "50.0"), id="half-busy"),
        # the display is the plain float text, never rounded
        pytest.param({"available": True, "utilization": 0.07, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", repr(0.07 * 100)), id="float-noise-kept"),
        pytest.param({"available": True, "utilization": 0.07000000000000001, "name": "M2"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M2", repr(0.07000000000000001 * 100)),
                     id="float-noise-kept-2"),
        pytest.param({"available": True, "utilization": 0.85, "name": "M1"},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="at-gpu-bound-is-neither"),
        pytest.param({"available": True, "utilization": 0.9},
                     CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="above-gpu-bound"),
        pytest.param({"available": True, "utilization": 0.95},
                     CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="at-critical-gpu-bound"),
        pytest.param({"available": True, "utilization": 0.96},
                     CRITICAL, CLOUD, CRITICALLY_LOW, id="above-critical-gpu-bound"),
        # whole numbers stay whole
        pytest.param({"available": True, "utilization": 0, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", "0"), id="zero-is-a-value"),
        pytest.param({"available": True, "utilization": 0.0, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", "0.0"), id="float-zero"),
        pytest.param({"available": True, "utilization": 1},
                     CRITICAL, CLOUD, CRITICALLY_LOW, id="whole-one-is-100-percent"),
        # the percentage from the performance section, unchanged
        pytest.param({"available": True, "performance": {"utilization": 40}},
                     AVAILABLE, LOCAL_GPU, gpu_reason("Unknown GPU", "40"), id="performance-percent"),
        pytest.param({"available": True, "performance": {"utilization": 40.5}, "name": "M3"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M3", "40.5"), id="performance-float"),
        pytest.param({"available": True, "utilization": None, "performance": {"utilization": 30}},
                     AVAILABLE, LOCAL_GPU, gpu_reason("Unknown GPU", "30"), id="fraction-holds-nothing"),
        pytest.param({"available": True, "utilization": 0.2, "performance": {"utilization": 99}},
                     AVAILABLE, LOCAL_GPU, gpu_reason("Unknown GPU", "20.0"), id="fraction-wins"),
        pytest.param({"available": True, "performance": {"utilization": 85}},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="performance-at-bound"),
        pytest.param({"available": True, "performance": {"utilization": 85.5}},
                     CONSTRAINED, CLOUD, RESOURCES_CONSTRAINED, id="performance-above-bound"),
        pytest.param({"available": True, "performance": {"utilization": 95.5}},
                     CRITICAL, CLOUD, CRITICALLY_LOW, id="performance-critical"),
        # no utilisation at all
        pytest.param({"available": True, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", "unknown"), id="unknown-utilisation"),
        pytest.param({"available": True, "performance": {"utilization": None}},
                     AVAILABLE, LOCAL_GPU, gpu_reason("Unknown GPU", "unknown"), id="performance-nothing"),
        # the name in its text form
        pytest.param({"available": True, "utilization": 0.5, "name": 42},
                     AVAILABLE, LOCAL_GPU, gpu_reason("42", "50.0"), id="name-number"),
        pytest.param({"available": True, "utilization": 0.5, "name": None},
                     AVAILABLE, LOCAL_GPU, gpu_reason("None", "50.0"), id="name-nothing"),
        # "available" by truth value; without it the utilisation is never read
        pytest.param({"available": "yes", "utilization": 0.5, "name": "M1"},
                     AVAILABLE, LOCAL_GPU, gpu_reason("M1", "50.0"), id="available-truthy-text"),
        pytest.param({"available": False, "utilization": 0.99},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="unavailable-ignores-fraction"),
        pytest.param({"utilization": 0.99, "performance": {"utilization": 99}},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="available-missing"),
        pytest.param({"available": 0, "utilization": {"not": "a number"}},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="unavailable-bad-fraction-unread"),
        pytest.param({"available": None, "performance": None},
                     AVAILABLE, LOCAL_CPU, SUFFICIENT, id="unavailable-bad-performance-unread"),
    ],
)
def test_gpu_classification_and_reason(policy, gpu, state, target, reason):
    metrics = {"gpu": gpu}
    result = policy.evaluate(metrics)
    assert (result.state, result.target, result.reason) == (state, target, reason)
    assert result.metrics is metrics


def test_float_utilisation_display_is_the_shortest_round_trip_text(policy):
    # 0.07 * 100 is not 7.0 in binary floating point; the reason shows exactly what it is
    result = policy.evaluate({"gpu": {"available": True, "utilization": 0.07, "name": "M1"}})
    assert result.reason == "GPU available with M1 (utilization: 7.000000000000001%)"


def test_every_comparison_is_strict(policy):
    at_every_bound = snapshot(
        cpu=80.0, load=4.0, ram=85.0, gpu={"available": True, "performance": {"utilization": 85.0}}
    )
    assert policy.evaluate(at_every_bound).target == LOCAL_CPU

    critical_bounds = snapshot(cpu=90.0, ram=95.0, gpu={"available": True, "performance": {"utilization": 95.0}})
    assert policy.evaluate(critical_bounds).state == CONSTRAINED


@pytest.mark.parametrize(
    "parameter, bound, metrics_at, state",
    [
        ("cpu_threshold", 50, lambda v: snapshot(cpu=v), CONSTRAINED),
        ("memory_threshold", 50, lambda v: snapshot(ram=v), CONSTRAINED),
        ("load_threshold", 1, lambda v: snapshot(load=v), CONSTRAINED),
        ("gpu_threshold", 50, lambda v: {"gpu": {"available": True, "performance": {"utilization": v}}},
         CONSTRAINED),
        ("critical_cpu", 50, lambda v: snapshot(cpu=v), CRITICAL),
        ("critical_memory", 50, lambda v: snapshot(ram=v), CRITICAL),
        ("critical_gpu", 50, lambda v: {"gpu": {"available": True, "performance": {"utilization": v}}},
         CRITICAL),
    ],
)
def test_each_constructor_threshold_decides_its_own_comparison(parameter, bound, metrics_at, state):
    policy = ResourcePolicy(**{parameter: bound})
    assert policy.evaluate(metrics_at(bound)).state != state
    above = policy.evaluate(metrics_at(bound + 0.5))
    assert (above.state, above.target) == (state, CLOUD)


def test_gpu_below_its_bound_is_recommended_only_when_strictly_below():
    policy = ResourcePolicy(gpu_threshold=60, critical_gpu=99)
    at = lambda v: {"gpu": {"available": True, "performance": {"utilization": v}}}  # noqa: E731
    assert policy.evaluate(at(59.9)).target == LOCAL_GPU
    assert policy.evaluate(at(60)).target == LOCAL_CPU
    assert policy.evaluate(at(60.1)).state == CONSTRAINED


# --- thresholds are looked up at every evaluation -----------------------------------------------


def test_a_threshold_changed_after_construction_takes_effect_at_the_next_evaluation(policy):
    metrics = snapshot(cpu=20.0)
    assert policy.evaluate(metrics).state == AVAILABLE
    policy.thresholds["cpu_percent"] = 10.0
    assert policy.evaluate(metrics).state == CONSTRAINED
    policy.thresholds["critical_cpu"] = 15
    assert policy.evaluate(metrics).state == CRITICAL
    policy.thresholds["critical_cpu"] = 90.0
    policy.thresholds["cpu_percent"] = 80.0
    assert policy.evaluate(metrics).state == AVAILABLE


def test_a_replaced_thresholds_dictionary_is_the_one_evaluated(policy):
    thresholds = dict(policy.thresholds, gpu_percent=30.0)
    policy.thresholds = thresholds
    gpu = {"gpu": {"available": True, "utilization": 0.4}}
    assert policy.evaluate(gpu).state == CONSTRAINED
    thresholds["gpu_percent"] = 50.0
    assert policy.evaluate(gpu).target == LOCAL_GPU


def test_nothing_checks_that_critical_bounds_lie_above_constrained_ones():
    policy = ResourcePolicy(cpu_threshold=95.0, critical_cpu=50.0)
    assert policy.evaluate(snapshot(cpu=60.0)).state == CRITICAL


# --- the error path -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "metrics, failing",
    [
        pytest.param({"gpu": None}, lambda: None.get("available"), id="gpu-holds-nothing"),
        pytest.param({"cpu": {"usage_percent": None}}, lambda: None > 90.0, id="usage-holds-nothing"),
        pytest.param({"cpu": "busy"}, lambda: "busy".get("usage_percent"), id="cpu-is-text"),
        pytest.param({"memory": None}, lambda: None.get("ram"), id="memory-holds-nothing"),
        pytest.param({"memory": {"ram": []}}, lambda: [].get("usage_percent"), id="ram-is-list"),
        pytest.param({"memory": {"ram": {"usage_percent": "90"}}}, lambda: "90" > 95.0, id="ram-is-text"),
        pytest.param({"cpu": {"load_average": {"5min": "high"}}}, lambda: "high" > 4.0, id="load-is-text"),
        pytest.param({"cpu": {"load_average": None}}, lambda: None.get("5min"), id="load-holds-nothing"),
        pytest.param({"gpu": {"available": True, "utilization": {}}}, lambda: {} * 100,
                     id="fraction-not-a-number"),
        pytest.param({"gpu": {"available": True, "utilization": "x"}}, lambda: "x" * 100 > 95.0,
                     id="fraction-is-text"),
        pytest.param({"gpu": {"available": True, "performance": None}}, lambda: None.get("utilization"),
                     id="performance-holds-nothing"),
        pytest.param({"gpu": {"available": True, "performance": {"utilization": "hot"}}}, lambda: "hot" > 95.0,
                     id="percent-is-text"),
        pytest.param({"gpu": {"available": BadTruth()}}, lambda: bool(BadTruth()), id="truth-value-fails"),
    ],
)
def test_bad_contents_give_the_constrained_cloud_result_and_one_error_record(policy, policy_log, metrics, failing):
    text = python_error_text(failing)
    result = policy.evaluate(metrics)
    assert result == PolicyResult(
        state=CONSTRAINED, target=CLOUD, reason="Error evaluating resources: " + text, metrics=metrics
    )
    assert result.metrics is metrics
    records = policy_log()
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.ERROR, "Error evaluating resource policy: " + text)
    ]


def test_a_threshold_missing_from_the_dictionary_is_an_evaluation_error(policy, policy_log):
    del policy.thresholds["critical_memory"]
    result = policy.evaluate({})
    text = python_error_text(lambda: {}["critical_memory"])
    assert (result.state, result.target, result.reason) == (CONSTRAINED, CLOUD, "Error evaluating resources: " + text)
    assert [r.getMessage() for r in policy_log()] == ["Error evaluating resource policy: " + text]


def test_a_successful_evaluation_logs_nothing(policy, policy_log):
    policy.evaluate(snapshot(cpu=99.0))
    policy.evaluate({"gpu": {"available": True, "utilization": 0.1}})
    assert policy_log() == []


@pytest.mark.parametrize(
    "metrics, outcome",
    [
        # a critical CPU ends the evaluation before the memory section is read
        pytest.param({"cpu": {"usage_percent": 95}, "memory": None}, CRITICAL, id="critical-cpu-first"),
        pytest.param({"cpu": {"usage_percent": 85}, "memory": None}, "error", id="then-memory"),
        # the constrained CPU test comes before the load average
        pytest.param({"cpu": {"usage_percent": 85, "load_average": None}}, CONSTRAINED, id="cpu-before-load"),
        pytest.param({"cpu": {"load_average": None}, "memory": {"ram": {"usage_percent": 90}}}, CONSTRAINED,
                     id="ram-before-load"),
        pytest.param({"cpu": {"usage_percent": 10, "load_average": None}}, "error", id="then-load"),
        # the GPU utilisation is worked out before any comparison
        pytest.param({"cpu": {"usage_percent": 95}, "gpu": {"available": True, "utilization": {}}}, "error",
                     id="gpu-utilisation-first"),
        # the constrained GPU test is reached only after CPU, RAM and load
        pytest.param({"cpu": {"load_average": {"5min": 9}}, "gpu": {"available": True, "utilization": "x"}},
                     "error", id="critical-gpu-compared-early"),
    ],
)
def test_evaluation_order_is_visible_through_the_first_failing_read(policy, metrics, outcome):
    result = policy.evaluate(metrics)
    if outcome == "error":
        assert result.reason.startswith("Error evaluating resources: ")
        assert (result.state, result.target) == (CONSTRAINED, CLOUD)
    else:
        assert result.state == outcome
        assert not result.reason.startswith("Error")


def test_interrupts_pass_through_the_guard_unlogged(policy, policy_log):
    class Exploding(dict):
        def get(self, key, default=None):
            raise Halt()

    with pytest.raises(Halt):
        policy.evaluate({"cpu": Exploding()})
    assert policy_log() == []


# --- sections are read through their own lookup -------------------------------------------------


def test_sections_are_read_with_their_own_get(policy):
    assert policy.evaluate({"cpu": LookupOnly({"usage_percent": 95})}).state == CRITICAL
    assert policy.evaluate({"memory": LookupOnly({"ram": LookupOnly({"usage_percent": 90})})}).state == CONSTRAINED
    gpu = LookupOnly({"available": True, "performance": LookupOnly({"utilization": 12}), "name": "Lookup"})
    assert policy.evaluate({"gpu": gpu}).reason == gpu_reason("Lookup", "12")


def test_an_unavailable_gpu_has_only_its_availability_read(policy):
    gpu = RecordingSection(available=False, utilization=0.99, performance={"utilization": 99}, name="M1")
    assert policy.evaluate({"gpu": gpu}).target == LOCAL_CPU
    assert set(gpu.reads) == {"available"}


def test_a_present_fraction_leaves_the_performance_section_unread(policy):
    gpu = RecordingSection(available=True, utilization=0.3, performance=None, name="M1")
    assert policy.evaluate({"gpu": gpu}).reason == gpu_reason("M1", "30.0")
    assert "performance" not in gpu.reads


def test_missing_sections_and_entries_take_their_defaults(policy):
    cpu = RecordingSection()
    ram = RecordingSection()
    result = policy.evaluate({"cpu": cpu, "memory": {"ram": ram}})
    assert result.target == LOCAL_CPU
    assert set(cpu.reads) == {"usage_percent", "load_average"}
    assert set(ram.reads) == {"usage_percent"}


# --- results and the caller's dictionary --------------------------------------------------------


def test_evaluation_changes_nothing_in_the_metrics_or_the_policy(policy):
    metrics = snapshot(cpu=12.5, load=1.0, ram=40.0, gpu={"available": True, "utilization": 0.25, "name": "M1"})
    metrics["extra"] = [1, 2, 3]
    before = copy.deepcopy(metrics)
    thresholds_before = dict(policy.thresholds)
    first = policy.evaluate(metrics)
    second = policy.evaluate(metrics)
    assert metrics == before
    assert policy.thresholds == thresholds_before
    assert first == second and first is not second
    assert first.metrics is second.metrics is metrics


@pytest.mark.parametrize(
    "metrics",
    [
        pytest.param({}, id="defaults"),
        pytest.param(snapshot(cpu=10, load=1, ram=20), id="all-entries-given"),
        pytest.param({"gpu": {"available": True, "utilization": 0.5, "name": "M1"}}, id="gpu"),
        pytest.param({"gpu": None}, id="error-path"),
    ],
)
def test_evaluation_keeps_no_reference_to_its_default_numbers(policy, metrics):
    # The default usage of 0 is a value the evaluation only borrows for its comparisons.
    policy.evaluate(metrics)
    before = sys.getrefcount(0)
    logging.getLogger(LOGGER).disabled = True
    try:
        for _ in range(1000):
            policy.evaluate(metrics)
    finally:
        logging.getLogger(LOGGER).disabled = False
    assert sys.getrefcount(0) - before < 100


def test_concurrent_evaluations_on_one_policy_from_threads(policy):
    cases = [
        (snapshot(cpu=95.0), CRITICAL),
        (snapshot(ram=90.0), CONSTRAINED),
        ({"gpu": {"available": True, "utilization": 0.5}}, AVAILABLE),
        ({"gpu": None}, CONSTRAINED),
    ]

    def run(i):
        metrics, state = cases[i % len(cases)]
        result = policy.evaluate(metrics)
        return result.state == state and result.metrics is metrics

    logging.getLogger(LOGGER).disabled = True
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert all(pool.map(run, range(4000)))
    finally:
        logging.getLogger(LOGGER).disabled = False


# --- declared parameter types -------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, type_name",
    [(None, "NoneType"), ((), "tuple"), ([], "list"), (MetricsDict(), "MetricsDict"), ("{}", "str")],
)
def test_evaluate_accepts_exactly_a_dict(policy, policy_log, value, type_name):
    message = "Argument 'metrics' has incorrect type (expected dict, got %s)" % type_name
    with pytest.raises(TypeError) as positional:
        policy.evaluate(value)
    assert str(positional.value) == message
    with pytest.raises(TypeError) as keyword:
        policy.evaluate(metrics=value)
    assert str(keyword.value) == message
    assert policy_log() == []


def test_evaluate_binds_its_arguments_like_a_python_method(policy):
    assert ResourcePolicy.evaluate(policy, {}).target == LOCAL_CPU
    assert policy.evaluate(metrics={}).target == LOCAL_CPU
    with pytest.raises(TypeError):
        policy.evaluate()
    with pytest.raises(TypeError):
        policy.evaluate({}, {})
    with pytest.raises(TypeError):
        policy.evaluate(data={})


@pytest.mark.parametrize("parameter", [name for name, _, _ in DEFAULT_THRESHOLDS])
@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), ("80", "str"), ([80], "list")])
def test_constructor_refuses_anything_but_a_number(parameter, value, type_name):
    with pytest.raises(TypeError) as error:
        ResourcePolicy(**{parameter: value})
    assert str(error.value) == "Argument '%s' has incorrect type (expected float, got %s)" % (parameter, type_name)


def test_constructor_refuses_nothing_given_by_position():
    with pytest.raises(TypeError) as error:
        ResourcePolicy(None)
    assert str(error.value) == "Argument 'cpu_threshold' has incorrect type (expected float, got NoneType)"


def test_constructor_binds_like_python():
    with pytest.raises(TypeError):
        ResourcePolicy(1, 2, 3, 4, 5, 6, 7, 8)
    with pytest.raises(TypeError):
        ResourcePolicy(cpu=50)
    with pytest.raises(TypeError):
        ResourcePolicy(50, cpu_threshold=60)


# --- the threshold set --------------------------------------------------------------------------


def test_defaults_fill_the_thresholds_in_their_fixed_order(policy):
    assert list(policy.thresholds.items()) == [(key, default) for _, key, default in DEFAULT_THRESHOLDS]
    assert all(type(v) is float for v in policy.thresholds.values())
    assert vars(policy) == {"thresholds": policy.thresholds}


def test_whole_numbers_are_stored_as_floats_in_key_order():
    policy = ResourcePolicy(cpu_threshold=70)
    items = list(policy.thresholds.items())
    assert items[0] == ("cpu_percent", 70.0) and type(items[0][1]) is float
    assert [k for k, _ in items] == [key for _, key, _ in DEFAULT_THRESHOLDS]


def test_thresholds_by_position_and_by_keyword():
    values = [10, 20.5, Fraction(3, 2), 40, 50, 60.25, 70]
    by_position = ResourcePolicy(*values)
    by_keyword = ResourcePolicy(**{name: v for (name, _, _), v in zip(DEFAULT_THRESHOLDS, values)})
    expected = [(key, float(v)) for (_, key, _), v in zip(DEFAULT_THRESHOLDS, values)]
    assert list(by_position.thresholds.items()) == expected
    assert list(by_keyword.thresholds.items()) == expected
    assert all(type(v) is float for v in by_position.thresholds.values())


def test_each_policy_has_its_own_thresholds():
    a, b = ResourcePolicy(), ResourcePolicy()
    assert a.thresholds is not b.thresholds
    a.thresholds["cpu_percent"] = 1.0
    assert b.thresholds["cpu_percent"] == 80.0


# --- introspection: the module's objects are what they look like --------------------------------


def test_signature_shows_the_seven_thresholds_with_their_defaults():
    parameters = inspect.signature(ResourcePolicy).parameters
    assert [(p.name, p.default, p.kind) for p in parameters.values()] == [
        (name, default, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name, _, default in DEFAULT_THRESHOLDS
    ]


def test_evaluate_is_a_plain_method_whose_help_shows_metrics(policy):
    assert list(inspect.signature(ResourcePolicy.evaluate).parameters) == ["self", "metrics"]
    assert list(inspect.signature(policy.evaluate).parameters) == ["metrics"]
    assert not inspect.iscoroutinefunction(ResourcePolicy.evaluate)
    assert ResourcePolicy.evaluate.__name__ == "evaluate"
    assert ResourcePolicy.evaluate.__qualname__ == "ResourcePolicy.evaluate"
    text = pydoc.render_doc(ResourcePolicy.evaluate, renderer=pydoc.plaintext)
    assert re.search(r"evaluate\(self, metrics(: dict)?\)", text)


def test_class_help_shows_description_and_constructor():
    text = pydoc.render_doc(ResourcePolicy, renderer=pydoc.plaintext)
    assert "Defines resource monitoring policies and thresholds" in text
    # Newer pydoc wraps a long signature over indented lines: read it as one line.
    text = re.sub(r"\(\s*\|?\s*", "(", re.sub(r",\s*\n\s*\|\s*", ", ", text))
    text = re.sub(r"\s*\n\s*\|\s*\)", ")", text)
    shown = ", ".join(r"%s(: float)? ?= ?%s" % (name, re.escape(repr(default))) for name, _, default in DEFAULT_THRESHOLDS)
    assert re.search(r"ResourcePolicy\(%s\)" % shown, text), text


def test_resource_policy_is_a_genuine_python_class():
    assert type(ResourcePolicy) is type
    assert ResourcePolicy.__module__ == policies.__name__
    assert ResourcePolicy.__qualname__ == "ResourcePolicy"
    assert ResourcePolicy.__doc__ == "Defines resource monitoring policies and thresholds"

    class Stricter(ResourcePolicy):
        def __init__(self):
            super().__init__(cpu_threshold=10)

    stricter = Stricter()
    assert stricter.evaluate(snapshot(cpu=20)).state == CONSTRAINED


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (ResourceState, [("AVAILABLE", "available"), ("CONSTRAINED", "constrained"), ("CRITICAL", "critical")]),
        (ExecutionTarget, [("LOCAL_CPU", "local_cpu"), ("LOCAL_GPU", "local_gpu"), ("CLOUD", "cloud")]),
    ],
)
def test_enumerations_are_plain_enums_with_text_values(enumeration, members):
    assert issubclass(enumeration, enum.Enum)
    assert enumeration.__module__ == policies.__name__
    assert [(m.name, m.value) for m in enumeration] == members
    for name, value in members:
        member = enumeration[name]
        assert enumeration(value) is member
        assert member != value
        assert not isinstance(member, str)
        assert repr(member) == "<%s.%s: %r>" % (enumeration.__name__, name, value)
        assert pickle.loads(pickle.dumps(member)) is member
    with pytest.raises(ValueError):
        enumeration("CLOUD")


def test_policy_result_is_a_data_class_with_four_required_fields():
    assert dataclasses.is_dataclass(PolicyResult)
    assert PolicyResult.__bases__ == (object,)
    assert PolicyResult.__module__ == policies.__name__
    fields = dataclasses.fields(PolicyResult)
    assert [f.name for f in fields] == ["state", "target", "reason", "metrics"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    with pytest.raises(TypeError):
        PolicyResult(AVAILABLE, LOCAL_CPU, "reason")


def test_policy_result_equality_and_representation():
    metrics = {"cpu": {"usage_percent": 1}}
    by_position = PolicyResult(AVAILABLE, LOCAL_CPU, SUFFICIENT, metrics)
    by_keyword = PolicyResult(metrics=metrics, reason=SUFFICIENT, target=LOCAL_CPU, state=AVAILABLE)
    assert by_position == by_keyword
    assert by_position != PolicyResult(AVAILABLE, LOCAL_GPU, SUFFICIENT, metrics)
    assert by_position != PolicyResult(AVAILABLE, LOCAL_CPU, SUFFICIENT, {})
    assert repr(by_position) == (
        "PolicyResult(state=<ResourceState.AVAILABLE: 'available'>, "
        "target=<ExecutionTarget.LOCAL_CPU: 'local_cpu'>, "
        "reason='Sufficient CPU resources available', metrics={'cpu': {'usage_percent': 1}})"
    )
    assert pickle.loads(pickle.dumps(by_position)) == by_position


def test_evaluate_returns_policy_result_instances(policy):
    result = policy.evaluate({})
    assert type(result) is PolicyResult
    assert repr(result) == (
        "PolicyResult(state=<ResourceState.AVAILABLE: 'available'>, "
        "target=<ExecutionTarget.LOCAL_CPU: 'local_cpu'>, "
        "reason='Sufficient CPU resources available', metrics={})"
    )


def test_module_is_a_compiled_extension_with_its_names_in_order():
    assert policies.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert policies.__file__.endswith(".so")
    # the logger may be made on first use, which keeps `logging` out of the import
    assert policies.logger is logging.getLogger(LOGGER)
    names = ["ResourceState", "ExecutionTarget", "PolicyResult", "ResourcePolicy"]
    assert [name for name in vars(policies) if name in names] == names
