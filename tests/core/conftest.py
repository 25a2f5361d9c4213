import logging

import pytest

from execution_doubles import LOGGER
from kavren.core.execution import ExecutionManager


@pytest.fixture
def manager():
    return ExecutionManager()


@pytest.fixture
def exec_log(caplog):
    """A function giving (level name, message) of every record on the execution core's logger."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
