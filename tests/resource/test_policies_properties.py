"""Random system metrics dictionaries against the evaluation order written out in Python.

Whatever a snapshot holds (numbers of every kind at and around the thresholds, missing and empty
sections, values of the wrong kind anywhere), `evaluate` returns a result, never raises an
ordinary error, leaves the snapshot as it was, and agrees with the reference below on the state,
the target and the reason, error texts included.
"""

import logging
import math
from decimal import Decimal
from fractions import Fraction

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavren.agents.resource_monitor.policies import (
    ExecutionTarget,
    PolicyResult,
    ResourcePolicy,
    ResourceState,
)

THRESHOLDS = {"cpu_percent": 80.0, "memory_percent": 85.0, "load_average_5min": 4.0, "gpu_percent": 85.0,
              "critical_cpu": 90.0, "critical_memory": 95.0, "critical_gpu": 95.0}


def reference(metrics, t=THRESHOLDS):
    """The evaluation order as plain Python: (state, target, reason)."""
    try:
        cpu = metrics.get("cpu", {})
        memory = metrics.get("memory", {})
        gpu = metrics.get("gpu", {})
        util = None
        if gpu.get("available", False):
            if gpu.get("utilization") is not None:
                util = gpu.get("utilization") * 100
            elif gpu.get("performance", {}).get("utilization") is not None:
                util = gpu.get("performance", {}).get("utilization")
        if (cpu.get("usage_percent", 0) > t["critical_cpu"]
                or memory.get("ram", {}).get("usage_percent", 0) > t["critical_memory"]
                or util is not None and util > t["critical_gpu"] and gpu.get("available", False)):
            return ResourceState.CRITICAL, ExecutionTarget.CLOUD, "System resources critically low"
        if (cpu.get("usage_percent", 0) > t["cpu_percent"]
                or memory.get("ram", {}).get("usage_percent", 0) > t["memory_percent"]
                or cpu.get("load_average", {}).get("5min", 0) > t["load_average_5min"]
                or util is not None and util > t["gpu_percent"] and gpu.get("available", False)):
            return ResourceState.CONSTRAINED, ExecutionTarget.CLOUD, "System resources constrained"
        if gpu.get("available", False) and (util is None or util < t["gpu_percent"]):
            shown = "unknown" if util is None else str(util)
            return (ResourceState.AVAILABLE, ExecutionTarget.LOCAL_GPU,
                    "GPU available with %s (utilization: %s%%)" % (gpu.get("name", "Unknown GPU"), shown))
        return ResourceState.AVAILABLE, ExecutionTarget.LOCAL_CPU, "Sufficient CPU resources available"
    except Exception as error:
        return ResourceState.CONSTRAINED, ExecutionTarget.CLOUD, "Error evaluating resources: %s" % error


# Numbers of every kind, weighted towards the thresholds and the fractions that become them.
near = st.sampled_from([0, 4, 4.0, 4.01, 80, 80.0, 80.01, 85, 85.0, 85.5, 90, 90.0, 90.5, 95, 95.0, 95.01,
                        0.85, 0.9, 0.95, 0.96, 0.07, -1, 1e308])
numbers = st.one_of(
    near, st.integers(-10, 1000), st.floats(allow_nan=True, allow_infinity=True), st.booleans(),
    st.fractions(max_denominator=8), st.decimals(allow_nan=False, places=2, min_value=-1, max_value=200),
)
odd = st.one_of(st.none(), st.text(max_size=4), st.lists(st.integers(), max_size=2),
                st.dictionaries(st.text(max_size=3), st.integers(), max_size=2), st.binary(max_size=2))
values = st.one_of(numbers, numbers, numbers, odd)


def section(entries):
    """A dictionary holding some of `entries` (name to strategy), or now and then not one."""
    keyed = st.fixed_dictionaries({}, optional=entries)
    return st.one_of(keyed, keyed, keyed, odd)


snapshots = st.fixed_dictionaries({}, optional={
    "cpu": section({"usage_percent": values,
                    "load_average": section({"5min": values, "1min": values})}),
    "memory": section({"ram": section({"usage_percent": values}), "swap": values}),
    "gpu": section({"available": st.one_of(st.booleans(), st.booleans(), values),
                    "utilization": values,
                    "performance": section({"utilization": values}),
                    "name": st.one_of(st.text(max_size=12), values)}),
    "disk": values,
})


def same(a, b):
    # NaN is the one value that is not equal to itself.
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def deep_copy(value):
    if isinstance(value, dict):
        return {k: deep_copy(v) for k, v in value.items()}
    if isinstance(value, list):
        return [deep_copy(v) for v in value]
    return value


POLICY = ResourcePolicy()


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(metrics=snapshots)
def test_every_snapshot_gives_the_reference_result_and_stays_as_it_was(metrics):
    kept = deep_copy(metrics)
    found = POLICY.evaluate(metrics)
    assert type(found) is PolicyResult
    assert found.metrics is metrics
    assert same(metrics, kept)
    assert (found.state, found.target, found.reason) == reference(metrics)


thresholds = st.fixed_dictionaries({name: st.one_of(numbers, numbers, st.sampled_from([Fraction(85), Decimal(90)]))
                                    for name in THRESHOLDS})


class Recorded(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@settings(max_examples=300, deadline=None)
@given(values=thresholds, metrics=snapshots)
def test_thresholds_changed_after_construction_are_read_at_each_evaluation(values, metrics):
    policy = ResourcePolicy()
    policy.thresholds.update(values)
    logger = logging.getLogger("kavren.agents.resource_monitor.policies")
    recorded = Recorded()
    logger.addHandler(recorded)
    try:
        found = policy.evaluate(metrics)
    finally:
        logger.removeHandler(recorded)
    expected = reference(metrics, policy.thresholds)
    assert (found.state, found.target, found.reason) == expected
    if expected[2].startswith("Error evaluating resources: "):
        text = expected[2][len("Error evaluating resources: "):]
        assert recorded.messages == ["Error evaluating resource policy: " + text]
    else:
        assert recorded.messages == []


@settings(max_examples=200, deadline=None)
@given(args=st.lists(st.one_of(numbers.filter(lambda n: not isinstance(n, bool)), odd), max_size=7))
def test_the_constructor_takes_numbers_and_refuses_everything_else(args):
    names = ["cpu_threshold", "memory_threshold", "load_threshold", "gpu_threshold",
             "critical_cpu", "critical_memory", "critical_gpu"]
    refused = [(name, value) for name, value in zip(names, args)
               if not isinstance(value, (int, float, Fraction, Decimal))]
    try:
        policy = ResourcePolicy(*args)
    except TypeError as error:
        assert refused, error
        name, value = refused[0]
        assert str(error) == "Argument '%s' has incorrect type (expected float, got %s)" % (
            name, type(value).__name__)
    else:
        assert not refused
        assert list(policy.thresholds) == list(THRESHOLDS)
        assert all(type(v) is float for v in policy.thresholds.values())
        assert [policy.thresholds[k] for k in THRESHOLDS][:len(args)] == [float(a) for a in args]
