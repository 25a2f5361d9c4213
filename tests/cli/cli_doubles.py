"""What the command-line tests share: the colour codes, a fake public client and the modules."""

from kavren.cli.commands import agents, models, sessions

# The codes as the terminal receives them: ESC [ parameter m.
BLUE, CYAN, GREEN, YELLOW, RED = "\x1b[34m", "\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[31m"
BRIGHT, RESET = "\x1b[1m", "\x1b[0m"
BAR = BLUE + BRIGHT + "│" + RESET


def visible(line):
    for code in (BLUE, CYAN, GREEN, YELLOW, RED, BRIGHT, RESET):
        line = line.replace(code, "")
    return line


def error_line(text):
    return RED + BRIGHT + text + RESET + "\n"


COMMAND_MODULES = (sessions, models, agents)


class FakeClient:
    """Answers each client operation that the commands call with a value a test sets.

    An answer that is an exception is raised instead. Every call is recorded as
    (operation, positional arguments, keyword arguments).
    """

    def __init__(self):
        self.calls = []
        self.answers = {
            "list_sessions": [],
            "load_session": None,
            "delete_session": True,
            "create_session": "new-session",
            "list_models": {},
            "get_model": None,
            "hook_model": True,
            "get_connectivity_metrics": None,
        }

    def answer(self, operation, *args, **kwargs):
        self.calls.append((operation, args, kwargs))
        value = self.answers[operation]
        if isinstance(value, BaseException):
            raise value
        return value

    def called(self, operation):
        return [(args, kwargs) for name, args, kwargs in self.calls if name == operation]

    async def list_sessions(self, *args, **kwargs):
        return self.answer("list_sessions", *args, **kwargs)

    async def load_session(self, *args, **kwargs):
        return self.answer("load_session", *args, **kwargs)

    async def delete_session(self, *args, **kwargs):
        return self.answer("delete_session", *args, **kwargs)

    async def create_session(self, *args, **kwargs):
        return self.answer("create_session", *args, **kwargs)

    def list_models(self, *args, **kwargs):
        return self.answer("list_models", *args, **kwargs)

    def get_model(self, *args, **kwargs):
        return self.answer("get_model", *args, **kwargs)

    async def hook_model(self, *args, **kwargs):
        return self.answer("hook_model", *args, **kwargs)

    async def get_connectivity_metrics(self, *args, **kwargs):
        return self.answer("get_connectivity_metrics", *args, **kwargs)
