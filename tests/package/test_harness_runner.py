"""The test harness keeps pytest-asyncio's runner swap to the thread that makes it."""

import contextvars
import sys
import threading

import pytest

pytestmark = pytest.mark.skipif(sys.version_info >= (3, 11), reason="the backported runner serves only below 3.11")


def test_another_thread_keeps_its_own_context_while_the_runner_swaps():
    runner = pytest.importorskip("backports.asyncio.runner.runner")
    test_context = contextvars.copy_context()
    seen = {}

    def other_thread():
        seen["context"] = contextvars.copy_context()

    with runner._patch_object(contextvars, "copy_context", lambda: test_context):
        assert contextvars.copy_context() is test_context
        worker = threading.Thread(target=other_thread)
        worker.start()
        worker.join()
    assert seen["context"] is not test_context
    assert contextvars.copy_context() is not test_context

