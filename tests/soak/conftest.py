"""Leak and soak checks: many calls of one operation leave resident memory and the number of live
objects flat, within bounds each check states. The figures are printed at the end of the run."""

import contextlib
import gc
import logging

import psutil
import pytest

RSS_BOUND = 4 * 1024 * 1024  # bytes: a leak of one small object per call is far above this
OBJECT_BOUND = 1000  # objects the collector tracks: one per call would be 100 times this
FIGURES = []


def _sample():
    gc.collect()
    return psutil.Process().memory_info().rss, len(gc.get_objects())


class Flat:
    """Runs `calls` calls after a warm-up (caches, free lists and the allocator settle first) and
    checks the growth between the two samples."""

    def __init__(self, calls=100_000, warmup=5_000):
        self.calls = calls
        self.warmup = warmup

    def _judge(self, name, calls, before, after, rss_bound, object_bound):
        rss, objects = after[0] - before[0], after[1] - before[1]
        line = "%s: %d calls, resident memory %+.0f KiB (bound %d KiB), live objects %+d (bound %d)" % (
            name, calls, rss / 1024, rss_bound // 1024, objects, object_bound)
        FIGURES.append(line)
        print(line)
        assert rss <= rss_bound and objects <= object_bound, line

    def sync(self, name, run, calls=None, warmup=None, rss_bound=RSS_BOUND, object_bound=OBJECT_BOUND):
        """`run(n)` makes n calls."""
        calls = calls or self.calls
        with _records_dropped():
            run(warmup or self.warmup)
            before = _sample()
            run(calls)
            after = _sample()
        self._judge(name, calls, before, after, rss_bound, object_bound)

    async def awaited(self, name, run, calls=None, warmup=None, rss_bound=RSS_BOUND, object_bound=OBJECT_BOUND):
        """`await run(n)` makes n calls."""
        calls = calls or self.calls
        with _records_dropped():
            await run(warmup or self.warmup)
            before = _sample()
            await run(calls)
            after = _sample()
        self._judge(name, calls, before, after, rss_bound, object_bound)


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


@pytest.fixture
def flat():
    return Flat()


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("leak and soak figures")
        for line in FIGURES:
            terminalreporter.write_line(line)
