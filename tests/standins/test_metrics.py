import time

import pytest

import kavren.monitoring.metrics as metrics_module
from kavren.monitoring.metrics import ModelMetricsCollector, PerformanceMetrics, PerformanceMonitor


class FakeClock:
    """A perf_counter that moves only when told to, while the wall clock jumps backwards."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(metrics_module.time, "perf_counter", fake)
    return fake


def calculate(monitor, output_tokens=50):
    return monitor.calculate_metrics(
        model_name="claude-3-haiku-20240307", model_type="claude", input_tokens=10, output_tokens=output_tokens
    )


class TestPerformanceMonitor:
    def test_measures_the_span_between_start_and_stop(self, clock, monkeypatch):
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        clock.now += 2.0
        monkeypatch.setattr(metrics_module.time, "time", lambda: 5.0)  # wall clock set back
        monitor.stop_monitoring()
        clock.now += 7.0  # time after the stop is not counted
        result = calculate(monitor)
        assert result == PerformanceMetrics(
            model_name="claude-3-haiku-20240307",
            model_type="claude",
            input_tokens=10,
            output_tokens=50,
            total_tokens=60,
            latency_seconds=2.0,
            tokens_per_second=25.0,
            timestamp=5.0,
        )

    def test_unstopped_monitor_is_measured_up_to_the_calculation(self, clock):
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        clock.now += 1.0
        assert calculate(monitor).latency_seconds == 1.0
        clock.now += 1.0
        assert calculate(monitor).latency_seconds == 2.0

    @pytest.mark.parametrize("scenario", ["never started", "stopped only", "no time passed"])
    def test_no_elapsed_time_gives_zero_throughput(self, clock, scenario):
        monitor = PerformanceMonitor()
        if scenario == "stopped only":
            monitor.stop_monitoring()
        if scenario == "no time passed":
            monitor.start_monitoring()
            monitor.stop_monitoring()
        result = calculate(monitor)
        assert (result.latency_seconds, result.tokens_per_second) == (0.0, 0.0)

    def test_a_new_start_begins_a_new_span(self, clock):
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        clock.now += 5.0
        monitor.stop_monitoring()
        monitor.start_monitoring()
        clock.now += 1.0
        assert calculate(monitor).latency_seconds == 1.0

    def test_real_clock(self):
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        time.sleep(0.02)
        monitor.stop_monitoring()
        result = calculate(monitor, output_tokens=4)
        assert result.latency_seconds >= 0.02
        assert result.tokens_per_second == pytest.approx(4 / result.latency_seconds)
        assert abs(result.timestamp - time.time()) < 5

    def test_to_dict_holds_every_field(self, clock):
        monitor = PerformanceMonitor()
        monitor.start_monitoring()
        clock.now += 0.5
        data = calculate(monitor).to_dict()
        assert list(data) == [
            "model_name",
            "model_type",
            "input_tokens",
            "output_tokens",
            "total_tokens",
            "latency_seconds",
            "tokens_per_second",
            "timestamp",
        ]
        assert (data["total_tokens"], data["tokens_per_second"]) == (60, 100.0)

    @pytest.mark.parametrize(
        "tokens, error",
        [({"input_tokens": -1}, ValueError), ({"output_tokens": 1.5}, TypeError), ({"input_tokens": True}, TypeError)],
    )
    def test_token_counts_must_be_whole_and_not_negative(self, tokens, error):
        arguments = dict(model_name="m", model_type="claude", input_tokens=1, output_tokens=1)
        arguments.update(tokens)
        with pytest.raises(error):
            PerformanceMonitor().calculate_metrics(**arguments)


class TestModelMetricsCollector:
    def test_keeps_only_the_most_recent_entries(self):
        collector = ModelMetricsCollector(max_entries=3)
        for number in range(5):
            collector.add_metrics("req-%d" % number, number)
        assert len(collector) == 3
        assert collector.get_metrics("req-0") is None and collector.get_metrics("req-1") is None
        assert collector.recent() == [("req-4", 4), ("req-3", 3), ("req-2", 2)]
        assert collector.recent(limit=1) == [("req-4", 4)]

    def test_recording_an_identifier_again_makes_it_the_newest(self):
        collector = ModelMetricsCollector(max_entries=2)
        collector.add_metrics("a", 1)
        collector.add_metrics("b", 2)
        collector.add_metrics("a", 3)
        collector.add_metrics("c", 4)
        assert collector.recent() == [("c", 4), ("a", 3)]

    def test_default_bound(self):
        collector = ModelMetricsCollector()
        for number in range(1005):
            collector.add_metrics(str(number), number)
        assert len(collector) == 1000
        assert collector.get_metrics("1004") == 1004 and collector.get_metrics("4") is None

    @pytest.mark.parametrize("bound, error", [(0, ValueError), (2.5, TypeError), (True, TypeError)])
    def test_bound_must_be_a_positive_whole_number(self, bound, error):
        with pytest.raises(error):
            ModelMetricsCollector(max_entries=bound)
