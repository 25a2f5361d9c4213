"""One logger's records as a test reads them: (level name, message) in the order logged."""

import logging


class LoggerRecords:
    def __init__(self, caplog, name):
        caplog.set_level(logging.DEBUG, logger=name)
        self._caplog = caplog
        self._name = name

    def records(self):
        return [(r.levelname, r.getMessage()) for r in self._caplog.records if r.name == self._name]

    def clear(self):
        self._caplog.clear()
