"""Tools for the stress runs: cancellation delivered at each await point of a coroutine, and the
count of live objects before and after."""

import asyncio
import gc


class CancelAt:
    """Awaits `coro`, passing each of its suspensions up to the task, and at the `at`-th one
    throws CancelledError into it instead of resuming it."""

    def __init__(self, coro, at):
        self.coro, self.at, self.suspensions = coro, at, 0

    def __await__(self):
        value, error = None, None
        while True:
            try:
                if self.suspensions == self.at:
                    yielded = self.coro.throw(asyncio.CancelledError())
                elif error is not None:
                    yielded = self.coro.throw(error)
                else:
                    yielded = self.coro.send(value)
            except StopIteration as stop:
                return stop.value
            self.suspensions += 1
            value, error = None, None
            try:
                value = yield yielded
            except BaseException as e:  # noqa: BLE001 - handed down to the coroutine
                error = e


async def cancel_at_every_await(make, limit=200):
    """Runs `make()` once per await point, cancelled there; returns each run's outcome, the
    last being the run that finished before its cancellation point came."""
    outcomes = []
    for at in range(limit):
        driver = CancelAt(make(), at)
        try:
            result = await driver
        except asyncio.CancelledError:
            outcomes.append("cancelled")
            continue
        except Exception as e:  # noqa: BLE001 - recorded for the test to judge
            outcomes.append(("raised", type(e).__name__))
            if driver.suspensions <= at:
                return outcomes
            continue
        if driver.suspensions <= at:  # finished before the point: every point was visited
            outcomes.append(("finished", result))
            return outcomes
        outcomes.append(("swallowed", result))
    raise AssertionError("more await points than the limit")


def live_objects():
    gc.collect()
    gc.collect()
    return len(gc.get_objects())
