"""The base class of the monitoring agents that a client hooks."""

__all__ = ["BaseAgent"]


class BaseAgent:
    """An agent known to the client by its `name`.

    The client schedules `initialize()` as a background task and awaits `shutdown()` when
    it closes, so both succeed quietly when an agent has nothing to set up or release; a
    failing no-op task would only produce an unretrieved exception. `check()` is what an
    agent is for, so the base refuses to invent a result.
    """

    def __init__(self, name):
        if not isinstance(name, str):
            raise TypeError("agent name must be a str, not %s" % type(name).__name__)
        self.name = name

    async def initialize(self):
        """Prepare the agent; True when it is ready to be checked."""
        return True

    async def check(self, prompt=None):
        """Report the agent's finding for the given prompt."""
        raise NotImplementedError("%s does not implement check()" % type(self).__name__)

    async def shutdown(self):
        """Release what the agent holds; nothing by default."""
        return None
