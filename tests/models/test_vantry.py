"""The supported-model catalogue: its two tables and the lookups over them."""

import concurrent.futures
import importlib.machinery
import inspect
import logging

import pytest

from kavren.models import vantry
from kavren.models.vantry import (
    SUPPORTED_CLAUDE_MODELS,
    SUPPORTED_OPENAI_MODELS,
    get_vantry,
    is_model_supported,
)

OPENAI_ROWS = [
    {"name": "gpt-4-turbo-preview", "description": "Most capable GPT-4 model",
     "context_window": "128K tokens", "features": "Latest model, high accuracy, JSON mode"},
    {"name": "gpt-4", "description": "More capable than GPT-3.5",
     "context_window": "8K tokens", "features": "High reasoning, creative tasks"},
    {"name": "gpt-3.5-turbo", "description": "Most capable GPT-3.5 model",
     "context_window": "16K tokens", "features": "Fast, cost-effective, good accuracy"},
]
CLAUDE_ROWS = [
    {"name": "claude-3-opus-20240229", "description": "Most powerful Claude model",
     "context_window": "200K tokens", "features": "Complex tasks, code analysis, long-form content"},
    {"name": "claude-3-sonnet-20240229", "description": "Balanced performance model",
     "context_window": "200K tokens", "features": "Fast, high quality, good reasoning"},
    {"name": "claude-3-haiku-20240307", "description": "Fastest Claude model",
     "context_window": "200K tokens", "features": "Quick responses, everyday tasks"},
]
ROW_KEYS = ["name", "description", "context_window", "features"]


class Text(str):
    pass


@pytest.mark.parametrize(
    "table, rows", [(SUPPORTED_OPENAI_MODELS, OPENAI_ROWS), (SUPPORTED_CLAUDE_MODELS, CLAUDE_ROWS)]
)
def test_tables_hold_their_rows_in_order_with_text_values(table, rows):
    assert type(table) is list
    assert table == rows
    for row in table:
        assert type(row) is dict
        assert list(row) == ROW_KEYS
        assert all(type(value) is str for value in row.values())


@pytest.mark.parametrize(
    "provider, table",
    [
        ("openai", SUPPORTED_OPENAI_MODELS),
        ("OpenAI", SUPPORTED_OPENAI_MODELS),
        ("OPENAI", SUPPORTED_OPENAI_MODELS),
        ("claude", SUPPORTED_CLAUDE_MODELS),
        ("Claude", SUPPORTED_CLAUDE_MODELS),
        ("CLAUDE", SUPPORTED_CLAUDE_MODELS),
    ],
)
def test_get_vantry_hands_out_the_table_itself_whatever_the_case(provider, table):
    assert get_vantry(provider) is table
    assert get_vantry(provider=provider) is table


@pytest.mark.parametrize("provider", ["ollama", "Ollama", "custom", "", " openai", "openai ", "open-ai", "gpt"])
def test_get_vantry_gives_a_fresh_empty_list_for_a_provider_without_table(provider):
    first = get_vantry(provider)
    second = get_vantry(provider)
    assert first == [] and second == []
    assert type(first) is list
    assert first is not second
    first.append({"name": "kept-apart"})
    assert get_vantry(provider) == []


def test_a_row_appended_to_a_handed_out_table_is_supported_from_then_on():
    name = "gpt-4o-test-row"
    assert not is_model_supported("openai", name)
    table = get_vantry("openai")
    table.append({"name": name, "description": "d", "context_window": "1K tokens", "features": "f"})
    try:
        assert SUPPORTED_OPENAI_MODELS[-1]["name"] == name
        assert is_model_supported("openai", name)
        assert is_model_supported("OPENAI", name)
        assert not is_model_supported("claude", name)
    finally:
        table.pop()
    assert not is_model_supported("openai", name)


def test_a_renamed_row_changes_what_is_supported():
    row = get_vantry("claude")[0]
    original = row["name"]
    row["name"] = "claude-renamed"
    try:
        assert is_model_supported("claude", "claude-renamed")
        assert not is_model_supported("claude", original)
    finally:
        row["name"] = original


def test_tables_are_read_from_the_module_at_each_lookup(monkeypatch):
    replacement = [{"name": "only-one", "description": "d", "context_window": "1K tokens", "features": "f"}]
    monkeypatch.setattr(vantry, "SUPPORTED_OPENAI_MODELS", replacement)
    assert get_vantry("openai") is replacement
    assert is_model_supported("openai", "only-one")
    assert not is_model_supported("openai", "gpt-4")
    assert get_vantry("claude") is SUPPORTED_CLAUDE_MODELS


@pytest.mark.parametrize(
    "provider, model_name, supported",
    [
        # the local provider passes every name without looking at it
        ("ollama", "llama3", True),
        ("Ollama", "anything at all", True),
        ("OLLAMA", "GPT-4", True),
        ("ollama", "", True),
        # exact, case-sensitive names; the provider's case does not matter
        ("openai", "gpt-4", True),
        ("OpenAI", "gpt-3.5-turbo", True),
        ("openai", "gpt-4-turbo-preview", True),
        ("openai", "GPT-4", False),
        ("openai", "gpt-4 ", False),
        ("openai", " gpt-4", False),
        ("openai", "gpt-4-turbo", False),
        ("openai", "", False),
        ("claude", "gpt-4", False),
        ("openai", "claude-3-haiku-20240307", False),
        ("CLAUDE", "claude-3-haiku-20240307", True),
        ("claude", "claude-3-opus-20240229", True),
        ("claude", "claude-3-sonnet-20240229", True),
        ("claude", "claude-3-haiku", False),
        ("claude", "Claude-3-haiku-20240307", False),
        # no table, no support
        ("custom", "gpt-4", False),
        ("custom", "", False),
        ("", "gpt-4", False),
        (" ollama", "llama3", False),
    ],
)
def test_is_model_supported(provider, model_name, supported):
    assert is_model_supported(provider, model_name) is supported
    assert is_model_supported(provider=provider, model_name=model_name) is supported


@pytest.mark.parametrize(
    "call, argument, type_name",
    [
        (lambda: get_vantry(None), "provider", "NoneType"),
        (lambda: get_vantry(b"openai"), "provider", "bytes"),
        (lambda: get_vantry(Text("openai")), "provider", "Text"),
        (lambda: is_model_supported("openai", None), "model_name", "NoneType"),
        (lambda: is_model_supported(None, "gpt-4"), "provider", "NoneType"),
        (lambda: is_model_supported(None, None), "provider", "NoneType"),
        # the check comes before the body, so the local provider's shortcut does not skip it
        (lambda: is_model_supported("ollama", None), "model_name", "NoneType"),
        (lambda: is_model_supported("ollama", 3), "model_name", "int"),
        (lambda: is_model_supported(["openai"], "gpt-4"), "provider", "list"),
    ],
)
def test_arguments_must_be_exactly_text(call, argument, type_name):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (argument, type_name)


def test_lookups_bind_their_arguments_like_python_functions():
    with pytest.raises(TypeError):
        get_vantry()
    with pytest.raises(TypeError):
        get_vantry("openai", "claude")
    with pytest.raises(TypeError):
        is_model_supported("openai")
    with pytest.raises(TypeError):
        is_model_supported("openai", "gpt-4", provider="openai")
    with pytest.raises(TypeError):
        is_model_supported("openai", model="gpt-4")


def test_lookups_are_plain_functions_with_their_signatures():
    assert list(inspect.signature(get_vantry).parameters) == ["provider"]
    assert list(inspect.signature(is_model_supported).parameters) == ["provider", "model_name"]
    for function in (get_vantry, is_model_supported):
        assert function.__module__ == "kavren.models.vantry"
        assert function.__qualname__ == function.__name__
        assert not inspect.iscoroutinefunction(function)
        assert callable(function)


def test_the_catalogue_logs_nothing(caplog):
    caplog.set_level(logging.DEBUG)
    get_vantry("openai")
    get_vantry("nobody")
    is_model_supported("claude", "nope")
    is_model_supported("ollama", "x")
    assert caplog.records == []


def test_lookups_from_many_threads_agree():
    cases = [
        (("openai", "gpt-4"), True),
        (("Claude", "claude-3-opus-20240229"), True),
        (("custom", "gpt-4"), False),
        (("ollama", ""), True),
    ]

    def run(i):
        (provider, name), expected = cases[i % len(cases)]
        return is_model_supported(provider, name) is expected and get_vantry("OPENAI") is SUPPORTED_OPENAI_MODELS

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(run, range(4000)))


def test_module_is_a_compiled_extension_with_its_names_in_order():
    assert vantry.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert vantry.__file__.endswith(".so")
    names = ["SUPPORTED_OPENAI_MODELS", "SUPPORTED_CLAUDE_MODELS", "get_vantry", "is_model_supported"]
    assert [name for name in vars(vantry) if name in names] == names
