"""ClaudeModel: construction, the model-name check, token counts, initialisation and shutdown."""

import logging

import anthropic
import pytest

from fakes.messages_api import Body, Content, Status, Text

from kavren.models.base import BaseModel, ModelType
from kavren.monitoring.metrics import ModelMetricsCollector

HAIKU = "claude-3-haiku-20240307"
SUPPORTED = ("claude-3-opus-20240229", "claude-3-sonnet-20240229", "claude-3-haiku-20240307")
TEST_MESSAGE = [{"role": "user", "content": "Test message for initialization"}]


def unsupported_message(name):
    return "Unsupported Claude model: %s. Supported models: %s" % (name, ", ".join(SUPPORTED))


def test_module_defines_a_python_subclass_of_the_base_model():
    from kavren.models import claude

    assert isinstance(claude.ClaudeModel, type)
    assert issubclass(claude.ClaudeModel, BaseModel)
    assert claude.ClaudeModel.__bases__ == (BaseModel,)
    assert claude.ClaudeModel.__doc__ == "Claude (Anthropic) model implementation with performance monitoring"
    assert claude.logger is logging.getLogger("kavren.models.claude")


def test_construction_sets_the_attributes_in_order_and_sends_nothing(make_model, api):
    model = make_model()

    assert list(vars(model)) == ["model_type", "model_name", "is_ready", "client", "max_tokens",
                                 "metrics_collector", "tokenizer"]
    assert model.model_type is ModelType.CLAUDE
    assert model.model_name == HAIKU
    assert model.is_ready is False
    assert isinstance(model.client, anthropic.Anthropic)
    assert isinstance(model.metrics_collector, ModelMetricsCollector)
    assert model.tokenizer.name == "cl100k_base"
    assert not hasattr(model, "last_metrics")
    assert api.requests == []


def test_client_is_built_with_the_key_alone(make_model, api_key, monkeypatch):
    seen = []
    real = anthropic.Anthropic

    def recording(*args, **kwargs):
        seen.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(anthropic, "Anthropic", recording)
    make_model()
    assert seen == [((), {"api_key": api_key})]


@pytest.mark.parametrize("given, stored", [(None, 4096), (0, 4096), (1, 1), (-5, -5), (200000, 200000)])
def test_token_limit(make_model, given, stored):
    assert make_model(max_tokens=given).max_tokens == stored


@pytest.mark.parametrize("args, name, got", [
    ((HAIKU, "k", True), "max_tokens", "bool"),
    ((HAIKU, "k", 10.0), "max_tokens", "float"),
    ((HAIKU, "k", "10"), "max_tokens", "str"),
    ((42, "k"), "model_name", "int"),
    ((HAIKU, None), "api_key", "NoneType"),
    ((HAIKU, b"k"), "api_key", "bytes"),
])
def test_wrong_argument_types_are_refused_before_anything_is_built(api, monkeypatch, args, name, got):
    from kavren.models.claude import ClaudeModel

    def no_client(**kwargs):
        raise AssertionError("client built despite a wrong argument type")

    monkeypatch.setattr(anthropic, "Anthropic", no_client)
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type \(expected .+, got %s\)$" % (name, got)):
        ClaudeModel(*args)


@pytest.mark.parametrize("name", SUPPORTED)
def test_supported_names_are_accepted(make_model, name):
    model = make_model(name)
    assert model.model_name == name
    assert model._validate_model_name(name) is None


@pytest.mark.parametrize("name", ["Claude-3-haiku-20240307", "claude-3-haiku-20240307 ", "claude-3-haiku",
                                  "", "claude-3-5-sonnet-20240620"])
def test_unsupported_name_fails_construction_after_client_and_encoding(api, monkeypatch, claude_log, name):
    from kavren.models.claude import ClaudeModel

    held = []
    real_validate = ClaudeModel._validate_model_name

    def validate(self, model_name):
        held.append({key: getattr(self, key, None) for key in ("client", "metrics_collector", "tokenizer")})
        return real_validate(self, model_name)

    monkeypatch.setattr(ClaudeModel, "_validate_model_name", validate)
    with pytest.raises(ValueError) as info:
        ClaudeModel(name, "k")
    assert str(info.value) == unsupported_message(name)
    [state] = held
    assert isinstance(state["client"], anthropic.Anthropic)
    assert state["metrics_collector"] is not None and state["tokenizer"].name == "cl100k_base"
    assert claude_log.records() == []


def test_validate_model_name_directly(make_model):
    model = make_model()
    with pytest.raises(ValueError) as info:
        model._validate_model_name("gpt-4")
    assert str(info.value) == unsupported_message("gpt-4")
    with pytest.raises(TypeError):
        model._validate_model_name(None)


@pytest.mark.parametrize("text", ["", "hello world", "Grüße aus Köln 🌍", "x" * 5000,
                                  # Text that spells special tokens is still only text.
                                  "<|endoftext|>", "before <|fim_prefix|> and <|endofprompt|> after"])
def test_count_tokens_uses_cl100k_base(make_model, encoding, text):
    assert make_model().count_tokens(text) == len(encoding.encode_ordinary(text))


def test_count_tokens_special_token_text_is_several_ordinary_tokens(make_model):
    assert make_model().count_tokens("<|endoftext|>") == 7


@pytest.mark.parametrize("value", [None, 5, b"text", ["text"]])
def test_count_tokens_refuses_non_text(make_model, value):
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type"):
        make_model().count_tokens(value)


@pytest.mark.parametrize("limit", [None, 1, 4096])
async def test_initialize_sends_the_test_request_and_becomes_ready(make_model, api, claude_log, sdk_calls, limit):
    model = make_model(max_tokens=limit)
    calls = sdk_calls(model)

    assert await model.initialize() is True
    assert model.is_ready is True
    assert calls.calls == [("create", [("model", HAIKU), ("max_tokens", 10), ("messages", TEST_MESSAGE)])]
    assert api.bodies == [{"max_tokens": 10, "messages": TEST_MESSAGE, "model": HAIKU}]
    assert claude_log.records() == [("INFO", "Successfully initialized Claude model: " + HAIKU)]


@pytest.mark.parametrize("reply", [Status(401, "invalid x-api-key", "authentication_error"),
                                   Status(400, "bad request"), Status(404, "no such model", "not_found_error")])
async def test_initialize_failure_answers_false_and_logs_once(make_model, api, claude_log, reply):
    model = make_model()
    api.reply(reply)

    assert await model.initialize() is False
    assert model.is_ready is False
    [(level, message)] = claude_log.records()
    assert level == "ERROR"
    assert message.startswith("Error initializing Claude model: ")
    assert reply.message in message
    assert len(api.requests) == 1


async def test_failed_initialize_leaves_a_ready_model_ready(ready_model, api):
    api.reply(Status(400))
    assert await ready_model.initialize() is False
    assert ready_model.is_ready is True


@pytest.mark.parametrize("start_ready", [False, True])
async def test_initialize_with_an_empty_reply_returns_nothing(make_model, api, claude_log, start_ready):
    model = make_model()
    model.is_ready = start_ready
    api.reply(Body(None))

    assert await model.initialize() is None
    assert model.is_ready is start_ready
    assert claude_log.records() == []


async def test_initialize_accepts_any_non_empty_reply(make_model, api):
    # The test reply is not read beyond its truth: an empty content list still counts.
    model = make_model()
    api.reply(Content([]))
    assert await model.initialize() is True


@pytest.mark.parametrize("times", [1, 2])
async def test_shutdown_in_any_state(make_model, claude_log, times):
    model = make_model()
    for _ in range(times):
        assert await model.shutdown() is None
    assert model.is_ready is False
    assert claude_log.records() == [("INFO", "Shut down Claude model: " + HAIKU)] * times


async def test_initialize_after_shutdown_reuses_the_client(ready_model, api):
    client, collector, tokenizer = ready_model.client, ready_model.metrics_collector, ready_model.tokenizer
    await ready_model.shutdown()
    assert ready_model.is_ready is False

    api.reply(Text("back"))
    assert await ready_model.initialize() is True
    assert ready_model.is_ready is True
    assert ready_model.client is client
    assert ready_model.metrics_collector is collector and ready_model.tokenizer is tokenizer
    assert len(api.requests) == 1


async def test_shutdown_keeps_last_metrics(ready_model):
    chunks = [c async for c in ready_model.generate_streaming("hi")]
    assert chunks == ["o", "k"]
    kept = ready_model.last_metrics
    await ready_model.shutdown()
    assert ready_model.last_metrics is kept
