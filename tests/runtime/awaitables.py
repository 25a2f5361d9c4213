"""Awaitables whose every suspension the test drives by hand."""


class Pause:
    """Suspends once, yielding "pause"; `await Pause()` gives back what is sent in."""

    def __await__(self):
        return (yield "pause")


class Fail:
    """Raises at once, without suspending."""

    def __await__(self):
        raise ValueError("await failed")
        yield  # noqa: unreachable - makes __await__ a generator


class FailLater:
    """Suspends once, then raises."""

    def __await__(self):
        yield "pause"
        raise KeyError("later")


class Manager:
    """An async context manager whose enter and exit each suspend once and are logged."""

    def __init__(self, log, suppress=False, enter_fails=False, exit_fails=False):
        self.log, self.suppress, self.enter_fails, self.exit_fails = log, suppress, enter_fails, exit_fails

    async def __aenter__(self):
        await Pause()
        if self.enter_fails:
            raise KeyError("enter")
        self.log.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        await Pause()
        self.log.append(("exit", exc_type.__name__ if exc_type else None, str(exc) if exc else None))
        if self.exit_fails:
            raise OSError("exit failed")
        return self.suppress
