"""ModelValidator: records, key format, the live Ollama check and whole-configuration validation.

Every live check goes to the fake Ollama server on 127.0.0.1; sessions are built through
`loopback_sessions`, whose resolver also sends named hosts (the default "localhost:11434")
to the fake.
"""

import asyncio
import collections
import dataclasses
import enum
import inspect
import json
import re

import aiohttp
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from fakes.ollama import Json, NoReply, Raw, StalledBody, closed_port
from kavren.models import vantry
from kavren.models.base import ModelType
from kavren.models.validation import (
    ModelValidator,
    ValidationError,
    ValidationErrorType,
    ValidationResult,
)

pytestmark = pytest.mark.usefixtures("no_leaked_sessions")

DEFAULT_ENDPOINT = "http://localhost:11434"
DEFAULT_WARNING = "Using default Ollama endpoint. Consider specifying explicit endpoint."
OPENAI_KEY = "sk-0123456789abcdef"
CLAUDE_KEY = "sk-ant-0123456789abcdef"

INVALID_CONFIG = ValidationErrorType.INVALID_CONFIG
CONNECTION_ERROR = ValidationErrorType.CONNECTION_ERROR
MODEL_UNSUPPORTED = ValidationErrorType.MODEL_UNSUPPORTED
AUTHENTICATION_ERROR = ValidationErrorType.AUTHENTICATION_ERROR


@pytest.fixture
async def validator():
    v = ModelValidator()
    yield v
    await v.cleanup()


def type_error(name, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def conversion_error(value):
    with pytest.raises(ValueError) as info:
        ModelType(value)
    return str(info.value)


async def client_error_text(url, read_json=False):
    """What aiohttp itself raises for this request, to compare the validator's message with."""
    async with aiohttp.ClientSession() as session:
        try:
            async with session.get(url) as reply:
                if read_json:
                    await reply.json()
        except aiohttp.ClientError as e:
            return str(e)
    raise AssertionError("the request did not fail")


def result(is_valid, model_type, model_name, errors=(), warnings=(), metadata=None):
    return ValidationResult(is_valid=is_valid, model_type=model_type, model_name=model_name,
                            errors=list(errors), warnings=list(warnings), metadata=metadata or {})


def metadata_of(model_type):
    return {"model_type": model_type.value,
            "supports_streaming": model_type in (ModelType.OPENAI, ModelType.CLAUDE)}


# -- records ------------------------------------------------------------------------------------


def test_error_types_are_a_plain_enumeration_of_texts():
    assert issubclass(ValidationErrorType, enum.Enum)
    assert [(m.name, m.value) for m in ValidationErrorType] == [
        ("INVALID_CONFIG", "invalid_config"),
        ("CONNECTION_ERROR", "connection_error"),
        ("MODEL_UNSUPPORTED", "model_unsupported"),
        ("AUTHENTICATION_ERROR", "authentication_error"),
        ("RESOURCE_ERROR", "resource_error"),
    ]
    assert ValidationErrorType("invalid_config") is INVALID_CONFIG
    assert INVALID_CONFIG != "invalid_config"


def test_validation_error_is_a_mutable_data_class_with_optional_details():
    fields = dataclasses.fields(ValidationError)
    assert [f.name for f in fields] == ["error_type", "message", "details"]
    assert [f.default for f in fields][2] is None
    assert fields[0].default is dataclasses.MISSING and fields[1].default is dataclasses.MISSING

    error = ValidationError(CONNECTION_ERROR, "down")
    assert error.details is None
    assert error == ValidationError(error_type=CONNECTION_ERROR, message="down", details=None)
    assert error != ValidationError(CONNECTION_ERROR, "down", {"status_code": 500})
    assert repr(error) == (
        "ValidationError(error_type=<ValidationErrorType.CONNECTION_ERROR: 'connection_error'>, "
        "message='down', details=None)"
    )
    error.message = "changed"
    assert error.message == "changed"


def test_validation_result_requires_all_six_fields():
    assert [f.name for f in dataclasses.fields(ValidationResult)] == [
        "is_valid", "model_type", "model_name", "errors", "warnings", "metadata"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
               for f in dataclasses.fields(ValidationResult))
    with pytest.raises(TypeError):
        ValidationResult(True, ModelType.CUSTOM, "m", [], [])
    built = ValidationResult(True, ModelType.CUSTOM, "m", [], [], {})
    assert built == result(True, ModelType.CUSTOM, "m")


def test_waiting_operations_are_coroutine_functions_and_the_checks_are_plain():
    waiting = ["_get_http_session", "_validate_ollama_endpoint", "validate_model_config", "cleanup"]
    plain = ["_validate_api_key_format", "_validate_endpoint_url"]
    assert [inspect.iscoroutinefunction(getattr(ModelValidator, n)) for n in waiting + plain] == (
        [True] * len(waiting) + [False] * len(plain))
    assert list(inspect.signature(ModelValidator.validate_model_config).parameters) == ["self", "config"]


def test_constructing_a_validator_makes_no_session(loopback_sessions):
    v = ModelValidator()
    assert v._http_session is None
    assert loopback_sessions.calls == []


# -- provider key format ------------------------------------------------------------------------

KEY_REQUIRED = ValidationError(AUTHENTICATION_ERROR, "API key is required", None)
BAD_OPENAI_KEY = ValidationError(AUTHENTICATION_ERROR, "Invalid OpenAI API key format", None)
BAD_CLAUDE_KEY = ValidationError(AUTHENTICATION_ERROR, "Invalid Claude API key format", None)


@pytest.mark.parametrize("api_key, model_type, expected", [
    ("", ModelType.OPENAI, KEY_REQUIRED),
    ("", ModelType.CLAUDE, KEY_REQUIRED),
    ("", ModelType.OLLAMA, KEY_REQUIRED),
    ("", ModelType.CUSTOM, KEY_REQUIRED),
    ("", None, KEY_REQUIRED),
    ("sk-", ModelType.OPENAI, None),
    ("sk-proj-abc", ModelType.OPENAI, None),
    ("sk-ant-abc", ModelType.OPENAI, None),  # Anthropic's prefix begins with OpenAI's
    ("SK-abc", ModelType.OPENAI, BAD_OPENAI_KEY),
    (" sk-abc", ModelType.OPENAI, BAD_OPENAI_KEY),
    ("sk", ModelType.OPENAI, BAD_OPENAI_KEY),
    ("s\u212a-abc", ModelType.OPENAI, BAD_OPENAI_KEY),
    ("sk-ant-", ModelType.CLAUDE, None),
    ("sk-ant-api03-abc", ModelType.CLAUDE, None),
    ("sk-abc", ModelType.CLAUDE, BAD_CLAUDE_KEY),
    ("sk-ant", ModelType.CLAUDE, BAD_CLAUDE_KEY),
    ("SK-ANT-abc", ModelType.CLAUDE, BAD_CLAUDE_KEY),
    ("sk-Ant-abc", ModelType.CLAUDE, BAD_CLAUDE_KEY),
    ("anything", ModelType.OLLAMA, None),
    ("anything", ModelType.CUSTOM, None),
    ("anything", "openai", None),  # a text is not the member
    ("anything", None, None),
])
def test_api_key_format(api_key, model_type, expected):
    assert ModelValidator()._validate_api_key_format(api_key, model_type) == expected


def test_api_key_format_compares_the_model_type_by_equality():
    class LooksLikeClaude:
        def __eq__(self, other):
            return other is ModelType.CLAUDE

    assert ModelValidator()._validate_api_key_format("sk-abc", LooksLikeClaude()) == BAD_CLAUDE_KEY


@pytest.mark.parametrize("api_key, got", [(None, "NoneType"), (b"sk-abc", "bytes"), (7, "int")])
def test_api_key_must_be_text(api_key, got):
    with pytest.raises(TypeError) as info:
        ModelValidator()._validate_api_key_format(api_key, ModelType.OPENAI)
    assert str(info.value) == type_error("api_key", "str", got)


# -- the live Ollama check ----------------------------------------------------------------------


@pytest.mark.parametrize("reply", [
    Json({"models": [{"name": "llama3:latest"}]}),
    Json({"models": []}),
    Json({"models": None, "other": 1}),
])
async def test_a_model_list_passes(validator, ollama_server, loopback_sessions, reply):
    ollama_server.reply(reply)
    assert await validator._validate_ollama_endpoint(ollama_server.url) == []
    assert ollama_server.paths == ["/api/tags"]
    assert ollama_server.methods == ["GET"]


@pytest.mark.parametrize("reply", [
    Json({"other": []}),
    Json({"Models": []}),
    Json([{"models": []}]),
    Json("models"),
    Json(None),
])
async def test_a_reply_that_is_not_an_object_with_models_is_invalid(
        validator, ollama_server, loopback_sessions, reply):
    ollama_server.reply(reply)
    assert await validator._validate_ollama_endpoint(ollama_server.url) == [
        ValidationError(CONNECTION_ERROR, "Invalid response format from Ollama server", None)]


@pytest.mark.parametrize("status", [404, 500, 201, 503])
async def test_a_status_other_than_200_is_reported_without_reading_the_body(
        validator, ollama_server, loopback_sessions, status):
    # The body never completes: reading it would hang the check.
    ollama_server.reply(StalledBody(status))
    findings = await asyncio.wait_for(validator._validate_ollama_endpoint(ollama_server.url), 5)
    assert findings == [ValidationError(CONNECTION_ERROR, "Ollama server returned status %d" % status,
                                        {"status_code": status})]
    assert type(findings[0].details["status_code"]) is int


async def test_released_replies_let_a_one_connection_pool_serve_every_check(
        validator, ollama_server, loopback_sessions):
    loopback_sessions.limit = 1
    for reply in [StalledBody(404), Json([]), Raw(b"{", "application/json"), Json({"models": []})]:
        ollama_server.reply(reply)
        await asyncio.wait_for(validator._validate_ollama_endpoint(ollama_server.url), 5)
    assert len(ollama_server.paths) == 4


async def test_a_body_that_is_not_json_is_an_unexpected_error(validator, ollama_server, loopback_sessions):
    ollama_server.reply(Raw(b"<html>not json</html>", "application/json"))
    with pytest.raises(ValueError) as info:
        json.loads("<html>not json</html>")
    assert await validator._validate_ollama_endpoint(ollama_server.url) == [ValidationError(
        CONNECTION_ERROR, "Unexpected error validating Ollama endpoint: " + str(info.value), None)]


async def test_a_body_of_another_content_type_is_refused_by_the_client(
        validator, ollama_server, loopback_sessions):
    ollama_server.reply(Raw(b'{"models": []}', "text/plain"))
    expected = await client_error_text(ollama_server.url + "/api/tags", read_json=True)
    assert "text/plain" in expected
    assert await validator._validate_ollama_endpoint(ollama_server.url) == [ValidationError(
        CONNECTION_ERROR, "Failed to connect to Ollama server: " + expected, None)]


async def test_a_refused_connection_is_a_connection_failure(validator, loopback_sessions):
    url = "http://127.0.0.1:%d" % closed_port()
    expected = await client_error_text(url + "/api/tags")
    assert await validator._validate_ollama_endpoint(url) == [ValidationError(
        CONNECTION_ERROR, "Failed to connect to Ollama server: " + expected, None)]


@pytest.mark.parametrize("suffix, requested", [
    ("", "/api/tags"),
    ("/", "//api/tags"),
    ("/ollama", "/ollama/api/tags"),
    ("/?a=b", "/?a=b/api/tags"),
    ("?a=b", "/?a=b/api/tags"),
])
async def test_the_model_list_path_is_appended_as_it_stands(
        validator, ollama_server, loopback_sessions, suffix, requested):
    assert await validator._validate_ollama_endpoint(ollama_server.url + suffix) == []
    assert ollama_server.paths == [requested]


@pytest.mark.parametrize("endpoint, message", [
    ("", "Endpoint URL is required"),
    (" ", "Invalid endpoint URL format:  "),
    ("http://ollama:11434", "Invalid endpoint URL format: http://ollama:11434"),
    ("ftp://127.0.0.1:11434", "Invalid endpoint URL format: ftp://127.0.0.1:11434"),
])
async def test_a_malformed_endpoint_is_not_requested(validator, loopback_sessions, ollama_server, endpoint, message):
    assert await validator._validate_ollama_endpoint(endpoint) == [ValidationError(INVALID_CONFIG, message, None)]
    assert ollama_server.paths == []
    assert loopback_sessions.calls == []
    assert validator._http_session is None


@pytest.mark.parametrize("endpoint, got", [(None, "NoneType"), (b"http://127.0.0.1", "bytes"), (11434, "int")])
def test_the_endpoint_must_be_text_at_the_call(endpoint, got):
    with pytest.raises(TypeError) as info:
        ModelValidator()._validate_ollama_endpoint(endpoint)
    assert str(info.value) == type_error("endpoint", "str", got)


async def test_cancelling_a_check_passes_through_and_releases_the_reply(
        validator, ollama_server, loopback_sessions):
    ollama_server.reply(NoReply())
    task = asyncio.ensure_future(validator._validate_ollama_endpoint(ollama_server.url))
    while not ollama_server.paths:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    ollama_server.reply(Json({"models": []}))
    assert await validator._validate_ollama_endpoint(ollama_server.url) == []


async def test_errors_outside_the_ordinary_family_pass_through(validator, monkeypatch):
    class Stop(BaseException):
        pass

    def session():
        raise Stop()

    monkeypatch.setattr(aiohttp, "ClientSession", session)
    with pytest.raises(Stop):
        await validator._validate_ollama_endpoint("http://127.0.0.1:9")


async def test_an_ordinary_error_while_creating_the_session_becomes_a_finding(validator, monkeypatch):
    def session():
        raise RuntimeError("no sockets left")

    monkeypatch.setattr(aiohttp, "ClientSession", session)
    assert await validator._validate_ollama_endpoint("http://127.0.0.1:9") == [ValidationError(
        CONNECTION_ERROR, "Unexpected error validating Ollama endpoint: no sockets left", None)]


# -- the session --------------------------------------------------------------------------------


async def test_the_session_is_created_once_without_arguments_and_reused(
        validator, ollama_server, loopback_sessions):
    session = await validator._get_http_session()
    assert loopback_sessions.calls == [((), {})]
    assert validator._http_session is session
    assert await validator._get_http_session() is session
    await validator._validate_ollama_endpoint(ollama_server.url)
    await validator._validate_ollama_endpoint(ollama_server.url)
    assert loopback_sessions.created == [session]


@pytest.mark.parametrize("falsy", [0, "", False, []])
async def test_a_false_session_value_is_replaced(validator, loopback_sessions, falsy):
    validator._http_session = falsy
    session = await validator._get_http_session()
    assert loopback_sessions.created == [session]
    assert validator._http_session is session


async def test_concurrent_validations_share_one_session(validator, ollama_server, loopback_sessions):
    configs = [{"type": "ollama", "name": "m%d" % i, "endpoint": ollama_server.url} for i in range(8)]
    results = await asyncio.gather(*(validator.validate_model_config(c) for c in configs))
    assert [r.is_valid for r in results] == [True] * 8
    assert len(loopback_sessions.calls) == 1
    assert len(ollama_server.paths) == 8


async def test_cleanup_closes_the_session_and_the_next_check_opens_a_new_one(
        validator, ollama_server, loopback_sessions):
    await validator._validate_ollama_endpoint(ollama_server.url)
    first = validator._http_session
    assert await validator.cleanup() is None
    assert first.closed
    assert validator._http_session is None

    assert await validator._validate_ollama_endpoint(ollama_server.url) == []
    second = validator._http_session
    assert second is not first and not second.closed
    assert loopback_sessions.created == [first, second]


async def test_cleanup_without_a_session_does_nothing(loopback_sessions):
    v = ModelValidator()
    await v.cleanup()
    assert v._http_session is None
    assert loopback_sessions.calls == []


async def test_a_failing_close_passes_and_the_session_is_kept():
    class Session:
        async def close(self):
            raise RuntimeError("close failed")

    v = ModelValidator()
    held = v._http_session = Session()
    with pytest.raises(RuntimeError, match="close failed"):
        await v.cleanup()
    assert v._http_session is held


# -- validating a configuration -----------------------------------------------------------------

UNSUPPORTED_GPT5 = ValidationError(MODEL_UNSUPPORTED, "Unsupported openai model: gpt-5",
                                   {"vantry": vantry.SUPPORTED_OPENAI_MODELS})


@pytest.mark.parametrize("config, expected", [
    pytest.param({"type": "openai", "name": "gpt-4", "api_key": OPENAI_KEY},
                 result(True, ModelType.OPENAI, "gpt-4", metadata=metadata_of(ModelType.OPENAI)),
                 id="openai valid"),
    pytest.param({"type": ModelType.CLAUDE, "name": "claude-3-haiku-20240307", "api_key": CLAUDE_KEY},
                 result(True, ModelType.CLAUDE, "claude-3-haiku-20240307", metadata=metadata_of(ModelType.CLAUDE)),
                 id="claude valid"),
    pytest.param({"type": "openai", "name": "gpt-5"},
                 result(False, ModelType.OPENAI, "gpt-5", [UNSUPPORTED_GPT5, KEY_REQUIRED],
                        metadata=metadata_of(ModelType.OPENAI)),
                 id="openai unsupported without key"),
    pytest.param({"type": "openai", "name": "gpt-4", "api_key": None},
                 result(False, ModelType.OPENAI, "gpt-4", [KEY_REQUIRED], metadata=metadata_of(ModelType.OPENAI)),
                 id="openai key None"),
    pytest.param({"type": "openai", "name": "gpt-4", "api_key": CLAUDE_KEY},
                 result(True, ModelType.OPENAI, "gpt-4", metadata=metadata_of(ModelType.OPENAI)),
                 id="openai with Anthropic's prefix"),
    pytest.param({"type": "claude", "name": "Claude-3-opus-20240229", "api_key": OPENAI_KEY},
                 result(False, ModelType.CLAUDE, "Claude-3-opus-20240229",
                        [ValidationError(MODEL_UNSUPPORTED, "Unsupported claude model: Claude-3-opus-20240229",
                                         {"vantry": vantry.SUPPORTED_CLAUDE_MODELS}),
                         BAD_CLAUDE_KEY],
                        metadata=metadata_of(ModelType.CLAUDE)),
                 id="claude name differs in case"),
    pytest.param({"type": "custom", "name": "mine", "endpoint": 5, "api_key": 7, "extra": object()},
                 result(True, ModelType.CUSTOM, "mine", metadata=metadata_of(ModelType.CUSTOM)),
                 id="custom passes whatever its entries"),
    pytest.param({"type": "openai"},
                 result(False, ModelType.OPENAI, None, [ValidationError(INVALID_CONFIG, "Model name is required")]),
                 id="no name"),
    pytest.param({"type": "claude", "name": ""},
                 result(False, ModelType.CLAUDE, "", [ValidationError(INVALID_CONFIG, "Model name is required")]),
                 id="empty name"),
    pytest.param({"type": "custom", "name": 0},
                 result(False, ModelType.CUSTOM, 0, [ValidationError(INVALID_CONFIG, "Model name is required")]),
                 id="false name"),
    pytest.param({"type": "openai", "name": 5, "api_key": OPENAI_KEY},
                 result(False, ModelType.CUSTOM, 5, [ValidationError(
                     INVALID_CONFIG, "Unexpected error during validation: " + type_error("model_name", "str", "int"))]),
                 id="name not text for the catalogue"),
    pytest.param({"type": "openai", "name": "gpt-5", "api_key": 7},
                 result(False, ModelType.CUSTOM, "gpt-5", [UNSUPPORTED_GPT5, ValidationError(
                     INVALID_CONFIG, "Unexpected error during validation: " + type_error("api_key", "str", "int"))]),
                 id="earlier findings stay ahead of the error"),
])
async def test_configurations_without_a_server(validator, loopback_sessions, config, expected):
    assert await validator.validate_model_config(config) == expected
    assert loopback_sessions.calls == []


async def test_the_unsupported_finding_holds_the_catalogue_table_itself(validator):
    found = await validator.validate_model_config({"type": "claude", "name": "x", "api_key": CLAUDE_KEY})
    assert found.errors[0].details["vantry"] is vantry.SUPPORTED_CLAUDE_MODELS


@pytest.mark.parametrize("config", [
    {"name": "gpt-4"},
    {"type": "gpt", "name": "gpt-4"},
    {"type": "OPENAI", "name": "gpt-4"},
    {"type": None, "name": "gpt-4"},
    {"type": ["openai"], "name": "gpt-4"},
    {"type": "", "endpoint": "http://127.0.0.1:9"},
])
async def test_an_invalid_model_type_stops_validation(validator, loopback_sessions, config):
    expected = result(False, ModelType.CUSTOM, config.get("name"), [ValidationError(
        INVALID_CONFIG, "Invalid model type: " + conversion_error(config.get("type", "")))])
    assert await validator.validate_model_config(config) == expected
    assert loopback_sessions.calls == []


async def test_a_member_and_its_value_validate_alike(validator):
    by_member = await validator.validate_model_config({"type": ModelType.OPENAI, "name": "gpt-3.5-turbo"})
    by_value = await validator.validate_model_config({"type": "openai", "name": "gpt-3.5-turbo"})
    assert by_member == by_value
    assert by_member.model_type is ModelType.OPENAI


async def test_metadata_keys_come_in_order(validator):
    found = await validator.validate_model_config({"type": "claude", "name": "claude-3-opus-20240229"})
    assert list(found.metadata) == ["model_type", "supports_streaming"]


@pytest.mark.parametrize("endpoint", [None, "", 0, DEFAULT_ENDPOINT])
async def test_the_default_endpoint_is_checked_and_warned_about(
        validator, ollama_server, loopback_sessions, endpoint):
    config = {"type": "ollama", "name": "llama3"}
    if endpoint is not None:
        config["endpoint"] = endpoint
    assert await validator.validate_model_config(config) == result(
        True, ModelType.OLLAMA, "llama3", warnings=[DEFAULT_WARNING], metadata=metadata_of(ModelType.OLLAMA))
    assert loopback_sessions.resolver.asked == [("localhost", 11434)]
    assert ollama_server.paths == ["/api/tags"]


async def test_the_warning_stays_when_the_default_server_fails(validator, ollama_server, loopback_sessions):
    ollama_server.reply(Json({"error": "not found"}, status=404))
    assert await validator.validate_model_config({"type": "ollama", "name": "llama3"}) == result(
        False, ModelType.OLLAMA, "llama3",
        [ValidationError(CONNECTION_ERROR, "Ollama server returned status 404", {"status_code": 404})],
        [DEFAULT_WARNING], metadata_of(ModelType.OLLAMA))


@pytest.mark.parametrize("name", ["llama3", "anything:latest", ["not", "text"]])
async def test_an_ollama_model_is_valid_when_its_server_lists_models(
        validator, ollama_server, loopback_sessions, name):
    assert await validator.validate_model_config(
        {"type": ModelType.OLLAMA, "name": name, "endpoint": ollama_server.url, "api_key": 5}
    ) == result(True, ModelType.OLLAMA, name, metadata=metadata_of(ModelType.OLLAMA))


@pytest.mark.parametrize("endpoint, message", [
    ("http://ollama:11434", "Invalid endpoint URL format: http://ollama:11434"),
    ("localhost:11434", "Invalid endpoint URL format: localhost:11434"),
])
async def test_a_malformed_ollama_endpoint_is_a_finding(validator, ollama_server, loopback_sessions, endpoint, message):
    assert await validator.validate_model_config({"type": "ollama", "name": "m", "endpoint": endpoint}) == result(
        False, ModelType.OLLAMA, "m", [ValidationError(INVALID_CONFIG, message)],
        metadata=metadata_of(ModelType.OLLAMA))
    assert ollama_server.paths == []


async def test_an_unreachable_ollama_server_is_a_finding(validator, loopback_sessions):
    url = "http://127.0.0.1:%d" % closed_port()
    found = await validator.validate_model_config({"type": "ollama", "name": "m", "endpoint": url})
    assert not found.is_valid and found.model_type is ModelType.OLLAMA
    [error] = found.errors
    assert error.error_type is CONNECTION_ERROR
    assert error.message.startswith("Failed to connect to Ollama server: ")


async def test_an_endpoint_that_is_not_text_becomes_an_unexpected_error(validator, loopback_sessions):
    assert await validator.validate_model_config({"type": "ollama", "name": "m", "endpoint": 11434}) == result(
        False, ModelType.CUSTOM, "m", [ValidationError(
            INVALID_CONFIG, "Unexpected error during validation: " + type_error("endpoint", "str", "int"))])
    assert loopback_sessions.calls == []


class Boom:
    """A value whose truth or hash raises the given error."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error

    def __hash__(self):
        raise self.error


async def test_an_ordinary_error_on_the_way_becomes_a_finding(validator):
    found = await validator.validate_model_config({"type": "openai", "name": Boom(RuntimeError("no truth"))})
    assert found.is_valid is False and found.model_type is ModelType.CUSTOM
    assert found.errors == [ValidationError(INVALID_CONFIG, "Unexpected error during validation: no truth")]
    assert found.warnings == [] and found.metadata == {}


async def test_a_value_error_on_the_way_is_reported_as_a_model_type_error(validator):
    found = await validator.validate_model_config({"type": Boom(ValueError("bad hash")), "name": "m"})
    assert found.errors == [ValidationError(INVALID_CONFIG, "Invalid model type: bad hash")]


async def test_errors_outside_the_ordinary_family_pass_through_validation(validator):
    class Stop(BaseException):
        pass

    with pytest.raises(Stop):
        await validator.validate_model_config({"type": "openai", "name": Boom(Stop())})


async def test_cancelling_a_validation_passes_through(validator, ollama_server, loopback_sessions):
    ollama_server.reply(NoReply())
    task = asyncio.ensure_future(
        validator.validate_model_config({"type": "ollama", "name": "m", "endpoint": ollama_server.url}))
    while not ollama_server.paths:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


class Settings(dict):
    pass


@pytest.mark.parametrize("config, got", [
    (None, "NoneType"),
    ([("type", "openai")], "list"),
    (collections.OrderedDict(type="openai", name="gpt-4"), "collections.OrderedDict"),
    (collections.defaultdict(str), "collections.defaultdict"),
    (Settings(type="openai", name="gpt-4"), "Settings"),
])
def test_a_config_that_is_not_exactly_a_dict_raises_at_the_call(config, got):
    with pytest.raises(TypeError) as info:
        ModelValidator().validate_model_config(config)
    assert str(info.value) == type_error("config", "dict", got)


async def test_the_key_never_appears_in_a_finding(validator):
    secret = "sk-proj-Zq81mVt0secret"
    for model_type in ("claude", "openai"):
        found = await validator.validate_model_config({"type": model_type, "name": "x", "api_key": secret})
        assert secret not in repr(found)


# -- any configuration gives a result -------------------------------------------------------------

SECRET = "\u2603-secret-marker-91f3"

texts = st.one_of(
    st.text(max_size=20),
    st.text(st.characters(codec=None, categories=["Cc", "Cs", "Zs", "Zl", "Zp", "Lo", "Nd", "So"]), max_size=20),
    st.builds(lambda piece, n: piece * n, st.text(min_size=1, max_size=4), st.integers(1000, 20000)),
)
anything = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.binary(max_size=10), texts,
              st.sampled_from(list(ModelType))),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=5), inner, max_size=3)),
    max_leaves=6,
)


def mostly(common, rare):
    """`common` three times in four: Hypothesis's own choice between branches is uneven."""
    return st.integers(0, 3).flatmap(lambda i: rare if i == 0 else common)


model_types = mostly(st.sampled_from(list(ModelType) + [m.value for m in ModelType]),
                     st.one_of(st.sampled_from(["OLLAMA", "Claude"]), anything))
# A text endpoint is either the fake server with something appended, or a text that the URL
# check refuses; nothing else can leave the machine.
URL_FORM = re.compile(
    r"^https?://(?:(?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\.)+[A-Z]{2,6}\.?|localhost|\d{1,3}\.\d{1,3}\."
    r"\d{1,3}\.\d{1,3})(?::\d+)?(?:/?|[/?]\S+)$", re.IGNORECASE)
refused_texts = texts.filter(lambda t: not URL_FORM.match(t))
names = mostly(st.sampled_from(["gpt-4", "claude-3-opus-20240229", "llama3"]), anything)
keys = st.one_of(st.just("sk-ant-" + SECRET), st.just("sk-" + SECRET), st.just(SECRET), anything)


class OnServer(str):
    """A path for the fake server: the test puts the server's URL in front of it."""


# Built once: a strategy made inside a draw is built again for every example.
endpoints = st.one_of(
    st.tuples(st.sampled_from(["/", "?", "/api/", "/x\n"]), texts).map(lambda t: OnServer(t[0] + t[1])),
    st.just(OnServer("")),
    refused_texts,
    anything.filter(lambda v: not isinstance(v, str)),
)
CONFIG_ENTRIES = [("type", model_types), ("name", names), ("endpoint", endpoints), ("api_key", keys)]
present = st.integers(0, 4)
extra_entries = st.dictionaries(st.text(max_size=8), anything, max_size=2)


@st.composite
def configurations(draw, server_url):
    config = {}
    for key, values in CONFIG_ENTRIES:
        if draw(present):
            value = draw(values)
            config[key] = server_url + value if type(value) is OnServer else value
    config.update(draw(extra_entries))
    return config


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                    HealthCheck.too_slow])
@given(data=st.data())
async def test_every_configuration_gives_a_result(validator, ollama_server, loopback_sessions, data):
    config = data.draw(configurations(ollama_server.url))
    found = await validator.validate_model_config(config)
    assert type(found) is ValidationResult
    assert found.is_valid is (found.errors == [])
    assert isinstance(found.model_type, ModelType)
    assert all(type(e) is ValidationError and isinstance(e.error_type, ValidationErrorType)
               and type(e.message) is str for e in found.errors)
    assert all(type(w) is str for w in found.warnings)
    assert found.metadata in ({}, metadata_of(found.model_type))
    assert SECRET not in repr(found)
    assert len(loopback_sessions.calls) <= 1
    event(found.errors[0].message.split(":")[0][:40] if found.errors else "valid")
    event("model type %s" % found.model_type.value)
