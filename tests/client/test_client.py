"""The public client: execute's answer, chat sessions off the event loop, stored models."""

import asyncio
import threading

import pytest

from doubles import Factory, Link, Model, Monitor, settle
from kavren.models.base import ModelType


class Streaming(Model):
    """Answers as a text, a generation result, or a stream of pieces."""

    def __init__(self, model_type, model_name, answer=None, pieces=("str", "eam"), stream_error=None):
        super().__init__(model_type, model_name)
        self.answer = answer
        self.pieces = pieces
        self.stream_error = stream_error
        self.parameters = []

    async def generate(self, prompt, **parameters):
        self.parameters.append(parameters)
        return self.answer

    def generate_streaming(self, prompt, **parameters):
        self.parameters.append(parameters)
        return self._stream()

    async def _stream(self):
        for piece in self.pieces:
            yield piece
        if self.stream_error is not None:
            raise self.stream_error


@pytest.fixture
def client(make_client, fundor, monkeypatch):
    monkeypatch.setattr(fundor, "ModelFactory", Factory)
    return make_client()


async def hook(client, model):
    client.model_factory = Factory(lambda config: model)
    assert await client.hook_model(model.model_type, model.model_name) is True
    return model


# --- execute ------------------------------------------------------------------------------------

@pytest.mark.parametrize("answer, text, metrics", [
    ({"response": "hello", "metrics": {"total_tokens": 3}}, "hello", {"total_tokens": 3}),
    ({"response": "hello"}, "hello", None),
    ("plain text", "plain text", None),
    ({"response": 42}, "42", None),
])
async def test_execute_answers_with_text(client, answer, text, metrics):
    await hook(client, Streaming(ModelType.OLLAMA, "llama2", answer=answer))
    result = await client.execute("hi")
    assert list(result) == ["request_id", "agent_checks", "routing_decision", "selected_model", "model_id",
                            "response", "connectivity_metrics", "agents_check", "metrics"]
    assert len(result["request_id"]) == 36
    assert result["model_id"] == "ollama:llama2"
    assert result["response"] == text and result["metrics"] == metrics
    assert result["agents_check"] == {}
    assert result["routing_decision"] == {"resource_routing": None, "connectivity_routing": None}
    assert result["connectivity_metrics"] is None


async def test_a_stream_is_gathered_into_the_text(client):
    model = await hook(client, Streaming(ModelType.OLLAMA, "llama2", pieces=["one ", "two ", "three"]))
    result = await client.execute("hi", parameters={"stream": True, "temperature": 0.1})
    assert result["response"] == "one two three"
    assert model.parameters == [{"stream": True, "temperature": 0.1}]
    assert "stream" not in result


async def test_a_stream_that_fails_raises_its_error(client):
    await hook(client, Streaming(ModelType.OLLAMA, "llama2", stream_error=ConnectionError("reset")))
    with pytest.raises(ConnectionError, match="reset"):
        await client.execute("hi", parameters={"stream": True})


async def test_the_agents_findings_by_name_with_routing_and_metrics(client):
    metrics = {"connection_type": "wifi", "latency": 10.0, "packet_loss": 0.0, "bandwidth": 50.0,
               "timestamp": 1.0}
    client.hook_agent(Monitor())
    client.hook_agent(Link(metrics=metrics))
    await settle()
    await hook(client, Streaming(ModelType.OLLAMA, "llama2", answer="local"))
    result = await client.execute("hi")
    assert list(result["agents_check"]) == ["resource_monitor", "connectivity_monitor"]
    assert result["agents_check"]["resource_monitor"] == {
        "target": "local_cpu", "state": "available", "reason": "idle"}
    assert result["routing_decision"]["resource_routing"]["target"] == "local_cpu"
    assert result["routing_decision"]["connectivity_routing"] is not None
    assert result["connectivity_metrics"] == metrics


@pytest.mark.parametrize("setup, message", [
    ("nothing", "No suitable model found"),
    ("failing", "model crashed"),
])
async def test_a_failed_execution_raises_with_the_cores_text(client, setup, message):
    from kavren.client import ExecutionError

    if setup == "failing":
        model = Streaming(ModelType.OLLAMA, "llama2")

        async def crash(prompt, **parameters):
            raise ValueError("model crashed")

        model.generate = crash
        await hook(client, model)
    with pytest.raises(ExecutionError) as caught:
        await client.execute("hi")
    assert str(caught.value) == message and isinstance(caught.value, RuntimeError)


async def test_a_named_model_of_a_named_type(client):
    await hook(client, Streaming(ModelType.OLLAMA, "a", answer="from a"))
    await hook(client, Streaming(ModelType.OLLAMA, "b", answer="from b"))
    await hook(client, Streaming(ModelType.CLAUDE, "claude-3-haiku-20240307", answer="from claude"))
    assert (await client.execute("hi", model_type=ModelType.OLLAMA, model_name="b"))["response"] == "from b"
    result = await client.execute("hi", model_type=ModelType.CLAUDE)
    assert (result["response"], result["model_id"]) == ("from claude", "claude:claude-3-haiku-20240307")


async def test_a_prompt_of_the_wrong_type_is_the_cores_type_error(client):
    with pytest.raises(TypeError, match=r"Argument 'prompt' has incorrect type \(expected str, got int\)"):
        await client.execute(5)


# --- chat sessions ------------------------------------------------------------------------------

@pytest.fixture
def session_threads(client, monkeypatch):
    """The thread each session manager call ran on."""
    seen = []
    manager = client.session_manager
    for name in ("create_session", "list_sessions", "load_session", "delete_session", "add_message"):
        real = getattr(manager, name)

        def watched(*args, _real=real, _name=name, **kwargs):
            seen.append((_name, threading.current_thread()))
            return _real(*args, **kwargs)

        monkeypatch.setattr(manager, name, watched)
    return seen


async def test_sessions_run_off_the_event_loop(client, session_threads):
    session_id = await client.create_session(title="Plans")
    assert isinstance(session_id, str)
    [record] = await client.list_sessions(10)
    assert (record["id"], record["title"], record["message_count"]) == (session_id, "Plans", 0)
    loaded = await client.load_session(session_id)
    assert loaded["messages"] == [] and loaded["title"] == "Plans"
    assert await client.delete_session(session_id) is True
    assert await client.delete_session(session_id) is False
    assert await client.load_session(session_id) is None
    assert len(session_threads) == 6
    assert all(thread is not threading.main_thread() for _, thread in session_threads)


async def test_sessions_are_listed_newest_first_up_to_the_limit(client):
    made = [await client.create_session(title="s%d" % i) for i in range(3)]
    assert [r["id"] for r in await client.list_sessions(50)] == made[::-1]
    assert [r["id"] for r in await client.list_sessions(2)] == made[:0:-1]
    assert [r["id"] for r in await client.list_sessions()] == made[::-1]


@pytest.mark.parametrize("limit", [0, -1, -50])
async def test_a_limit_of_zero_or_below_gives_no_sessions(client, session_threads, limit):
    await client.create_session(title="kept")
    assert await client.list_sessions(limit) == []
    assert client.session_manager.list_sessions(limit) == []


async def test_an_untitled_session(client):
    session_id = await client.create_session()
    assert (await client.load_session(session_id))["title"] == "Untitled Session"


async def test_a_chat_records_each_exchange(client):
    await hook(client, Streaming(ModelType.OLLAMA, "llama2", answer={"response": "hello back"}))
    session_id = await client.start_chat(initial_context={"title": "Greeting", "topic": "hi"})
    assert client.current_session_id == session_id
    await client.execute("hello")
    session = await client.load_session(session_id)
    assert session["title"] == "Greeting" and session["context"] == {"title": "Greeting", "topic": "hi"}
    assert [(m["role"], m["content"]) for m in session["messages"]] == [
        ("user", "hello"), ("assistant", "hello back")]
    from datetime import datetime

    for stamp in [session["created_at"], session["updated_at"]] + [m["timestamp"] for m in session["messages"]]:
        datetime.fromisoformat(stamp)


async def test_resuming_and_ending_a_chat(client, caplog):
    first = await client.start_chat()
    assert await client.start_chat(session_id=first) == first
    with pytest.raises(ValueError, match="No session found with ID: nope"):
        await client.start_chat(session_id="nope")
    assert client.current_session_id == first
    await hook(client, Streaming(ModelType.OLLAMA, "llama2", answer="still answered"))
    await client.delete_session(first)
    assert client.current_session_id is None
    # a chat deleted behind the client's back costs the transcript, never the answer
    second = await client.start_chat()
    client.session_manager.delete_session(second)
    assert (await client.execute("hi"))["response"] == "still answered"
    assert "Could not record the exchange in session %s" % second in caplog.text


async def test_a_session_store_that_is_no_database(client, home):
    (home / ".kavren").mkdir(exist_ok=True)
    (home / ".kavren" / "sessions.db").write_text("not a database at all")
    with pytest.raises(ValueError, match="sessions.db"):
        await client.list_sessions(5)
    assert (home / ".kavren" / "sessions.db").read_text() == "not a database at all"


async def test_a_cancelled_session_call_leaves_the_loop_usable(client):
    task = asyncio.ensure_future(client.create_session(title="x"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert isinstance(await client.create_session(title="y"), str)


# --- stored models ------------------------------------------------------------------------------

async def test_hooked_models_are_listed_and_shown_from_config_yaml(client, make_client, home):
    assert client.list_models() == {}
    assert client.get_model("ollama", "llama2") is None
    client.model_factory = Factory()
    await client.hook_model(ModelType.OLLAMA, "llama2", endpoint="http://127.0.0.1:11434")
    await client.hook_model(ModelType.OLLAMA, "mistral")
    await client.hook_model(ModelType.CLAUDE, "claude-3-haiku-20240307", api_key="sk-ant-secret-1")
    # another client over the same home sees them
    other = make_client()
    assert other.list_models() == {"ollama": ["llama2", "mistral"], "claude": ["claude-3-haiku-20240307"]}
    assert other.get_model("ollama", "llama2") == {
        "type": "ollama", "name": "llama2", "endpoint": "http://127.0.0.1:11434", "api_key": False}
    assert other.get_model("claude", "claude-3-haiku-20240307")["api_key"] is True
    assert other.get_model("OLLAMA", "llama2") is None  # the type text is taken as given
    assert "sk-ant-secret-1" not in (home / ".kavren" / "config.yaml").read_text()
