"""Leak and soak checks: many calls of one operation leave resident memory and the number of live
objects flat, within bounds each check states. The figures are printed at the end of the run."""

import contextlib
import gc
import logging

import psutil
import pytest


@contextlib.contextmanager
def _records_dropped():
    """Log records are made and dropped: pytest's capturing handlers would keep every one. Set
    inside the test's own run, since pytest attaches its handlers as each phase starts."""
    logger = logging.getLogger("kavren")
    saved = logger.handlers, logger.propagate, logger.level
    logger.handlers, logger.propagate = [logging.NullHandler()], False
    logger.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        logger.handlers, logger.propagate = saved[:2]
        logger.setLevel(saved[2])


RSS_BOUND = 4 * 1024 * 1024  # bytes over the second half of the calls
OBJECT_BOUND = 1000  # objects the collector tracks, over all the calls: one per call would be 100 times this
FIGURES = []


def _sample():
    gc.collect()
    return psutil.Process().memory_info().rss, len(gc.get_objects())


class Flat:
    """Runs `calls` calls after a warm-up (caches, free lists and the allocator settle first) and
    checks the growth: of live objects over all the calls, and of resident memory over their second
    half, once the allocator's one-off reservations are behind it (a leak of 80 bytes a call or
    more exceeds the bound there too)."""

    def __init__(self, calls=100_000, warmup=5_000):
        self.calls = calls
        self.warmup = warmup

    def _judge(self, name, calls, samples, rss_bound, object_bound):
        (rss0, objects0), (rss1, _), (rss2, objects2) = samples
        settled, objects = rss2 - rss1, objects2 - objects0
        line = ("%s: %d calls, resident memory %+.0f KiB (%+.0f KiB over the second half, bound %d KiB), "
                "live objects %+d (bound %d)") % (
            name, calls, (rss2 - rss0) / 1024, settled / 1024, rss_bound // 1024, objects, object_bound)
        FIGURES.append(line)
        print(line)
        assert settled <= rss_bound and objects <= object_bound, line

    def sync(self, name, run, calls=None, warmup=None, rss_bound=RSS_BOUND, object_bound=OBJECT_BOUND):
        """`run(n)` makes n calls."""
        calls = calls or self.calls
        with _records_dropped():
            run(warmup or self.warmup)
            samples = [_sample()]
            for _ in range(2):
                run(calls // 2)
                samples.append(_sample())
        self._judge(name, calls, samples, rss_bound, object_bound)

    async def awaited(self, name, run, calls=None, warmup=None, rss_bound=RSS_BOUND, object_bound=OBJECT_BOUND):
        """`await run(n)` makes n calls."""
        calls = calls or self.calls
        with _records_dropped():
            await run(warmup or self.warmup)
            samples = [_sample()]
            for _ in range(2):
                await run(calls // 2)
                samples.append(_sample())
        self._judge(name, calls, samples, rss_bound, object_bound)


@pytest.fixture
def flat():
    return Flat()


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("leak and soak figures")
        for line in FIGURES:
            terminalreporter.write_line(line)
