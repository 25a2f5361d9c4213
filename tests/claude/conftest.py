import pytest

from records import LoggerRecords

# Distinctive enough that a leak into a log record, a message or an attribute is found by search.
API_KEY = "sk-ant-test-7Hq2Zx9LmW4v-keep-secret"
HAIKU = "claude-3-haiku-20240307"
LOGGER = "kavren.models.claude"


@pytest.fixture
def api(messages_api):
    """The fake Messages API, emptied, with the SDK pointed at it."""
    return messages_api


@pytest.fixture
def claude_log(caplog):
    """The adapter's own log records as (level name, message)."""
    return LoggerRecords(caplog, LOGGER)


@pytest.fixture
def make_model(api):
    from kavren.models.claude import ClaudeModel

    def make(model_name=HAIKU, max_tokens=None):
        return ClaudeModel(model_name, API_KEY, max_tokens)

    return make


@pytest.fixture
async def ready_model(make_model, api, claude_log):
    """An initialised model; the test request and its log record are already cleared away."""
    model = make_model()
    assert await model.initialize() is True
    api.reset()
    claude_log.clear()
    return model


class _RecordedManager:
    """Stands between the adapter and the SDK's stream manager to record how it is exited."""

    def __init__(self, manager, exits):
        self._manager = manager
        self._exits = exits

    def __enter__(self):
        return self._manager.__enter__()

    def __exit__(self, exc_type, exc, tb):
        self._exits.append(exc_type)
        return self._manager.__exit__(exc_type, exc, tb)


class SdkCalls:
    """The keywords each SDK call received, in the order given; the real SDK still does the work."""

    def __init__(self):
        self.calls = []
        self.stream_exits = []

    def keywords(self, index=-1):
        return [k for k, _ in self.calls[index][1]]

    def kwargs(self, index=-1):
        return dict(self.calls[index][1])


@pytest.fixture
def sdk_calls(monkeypatch):
    def watch(model):
        record = SdkCalls()
        messages = model.client.messages
        real_create, real_stream = messages.create, messages.stream

        def create(*args, **kwargs):
            record.calls.append(("create", list(kwargs.items())))
            return real_create(*args, **kwargs)

        def stream(*args, **kwargs):
            record.calls.append(("stream", list(kwargs.items())))
            return _RecordedManager(real_stream(*args, **kwargs), record.stream_exits)

        monkeypatch.setattr(messages, "create", create)
        monkeypatch.setattr(messages, "stream", stream)
        return record

    return watch


@pytest.fixture
def api_key():
    return API_KEY


@pytest.fixture(scope="session")
def encoding():
    """The real encoding, to work out expected counts independently of the adapter."""
    import tiktoken

    return tiktoken.get_encoding("cl100k_base")
