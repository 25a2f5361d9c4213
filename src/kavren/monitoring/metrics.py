"""Timing and token throughput of model requests."""

import collections
import dataclasses
import time

__all__ = ["PerformanceMetrics", "PerformanceMonitor", "ModelMetricsCollector"]


@dataclasses.dataclass
class PerformanceMetrics:
    """What one model request cost: tokens, wall time in seconds and output throughput."""

    model_name: str
    model_type: str
    input_tokens: int
    output_tokens: int
    total_tokens: int
    latency_seconds: float
    tokens_per_second: float
    timestamp: float  # seconds since the epoch, when the metrics were calculated

    def to_dict(self):
        return dataclasses.asdict(self)


class PerformanceMonitor:
    """Measures the wall time of one request.

    It uses the monotonic `perf_counter`, so a clock adjustment during a request cannot
    produce a negative or inflated duration. A monitor that was started but never stopped
    (a stream that failed half way, for example) is measured up to the calculation.
    """

    def __init__(self):
        self._started = None
        self._stopped = None

    def start_monitoring(self):
        self._started = time.perf_counter()
        self._stopped = None

    def stop_monitoring(self):
        if self._started is not None:
            self._stopped = time.perf_counter()

    def elapsed(self):
        """Seconds between start and stop (or now); 0.0 when never started."""
        if self._started is None:
            return 0.0
        end = self._stopped if self._stopped is not None else time.perf_counter()
        return end - self._started

    def calculate_metrics(self, model_name, model_type, input_tokens, output_tokens):
        _check_count("input_tokens", input_tokens)
        _check_count("output_tokens", output_tokens)
        elapsed = self.elapsed()
        return PerformanceMetrics(
            model_name=model_name,
            model_type=model_type,
            input_tokens=input_tokens,
            output_tokens=output_tokens,
            total_tokens=input_tokens + output_tokens,
            latency_seconds=elapsed,
            # Generation speed: what the model produced per second of the request.
            tokens_per_second=output_tokens / elapsed if elapsed > 0 else 0.0,
            timestamp=time.time(),
        )


class ModelMetricsCollector:
    """Keeps the metrics of the most recent requests by request identifier.

    A model lives as long as the process, so the collector holds at most `max_entries`
    and forgets the oldest first; recording an identifier again makes it the newest.
    """

    def __init__(self, max_entries=1000):
        if isinstance(max_entries, bool) or not isinstance(max_entries, int):
            raise TypeError("max_entries must be an int")
        if max_entries < 1:
            raise ValueError("max_entries must be at least 1")
        self.max_entries = max_entries
        self._entries = collections.OrderedDict()

    def add_metrics(self, request_id, metrics):
        self._entries[request_id] = metrics
        self._entries.move_to_end(request_id)
        while len(self._entries) > self.max_entries:
            self._entries.popitem(last=False)

    def get_metrics(self, request_id):
        return self._entries.get(request_id)

    def recent(self, limit=None):
        """(request_id, metrics) pairs, newest first."""
        pairs = list(reversed(self._entries.items()))
        return pairs if limit is None else pairs[:limit]

    def __len__(self):
        return len(self._entries)


def _check_count(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if value < 0:
        raise ValueError("%s must not be negative" % name)
