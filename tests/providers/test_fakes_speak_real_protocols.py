"""The loopback fakes answer the official clients as the real servers do, so a model that works
against them is held to the real protocol and not to a fake's idea of it."""

import ollama
import openai
import pytest

from fakes.openai_api import API_KEY


@pytest.fixture
def ollama_client(ollama_api):
    return ollama.AsyncClient(host=ollama_api.url)


async def test_ollama_client_lists_the_models(ollama_client):
    listing = await ollama_client.list()
    assert [m.model for m in listing.models] == ["llama2:latest", "mistral:7b"]
    assert listing.models[0].details.family == "llama"
    assert listing.models[0].size == 3825819519


async def test_ollama_client_generates_plain(ollama_client, ollama_api):
    reply = await ollama_client.generate(model="llama2", prompt="Why is the sky blue?")
    assert reply.response == "Hello, world!"
    assert reply.done is True and reply.done_reason == "stop"
    assert (reply.prompt_eval_count, reply.eval_count) == (5, 4)
    assert ollama_api.api.requests[-1]["stream"] is False


async def test_ollama_client_generates_streamed(ollama_client, ollama_api):
    parts = [part async for part in await ollama_client.generate(
        model="mistral:7b", prompt="hi", stream=True, options={"num_predict": 2})]
    assert [p.response for p in parts] == ["Hello", ",", ""]
    assert [p.done for p in parts] == [False, False, True]
    assert parts[-1].done_reason == "length" and parts[-1].eval_count == 2
    assert ollama_api.api.requests[-1]["options"] == {"num_predict": 2}


async def test_ollama_client_sees_an_unknown_model_as_ollama_reports_it(ollama_client):
    with pytest.raises(ollama.ResponseError) as caught:
        await ollama_client.generate(model="phi3", prompt="hi")
    assert caught.value.status_code == 404
    assert caught.value.error == 'model "phi3" not found, try pulling it first'


@pytest.fixture
def sdk(openai_api):
    return openai.OpenAI(api_key=API_KEY, base_url=openai_api.url, max_retries=0)


def test_openai_sdk_chat_completion_plain(sdk, openai_api):
    reply = sdk.chat.completions.create(
        model="gpt-4", messages=[{"role": "user", "content": "Say hello"}], temperature=0.2)
    assert reply.choices[0].message.content == "Hello from GPT"
    assert reply.choices[0].finish_reason == "stop"
    assert (reply.usage.prompt_tokens, reply.usage.completion_tokens) == (2, 3)
    request = openai_api.requests[-1]
    assert (request.path, request.headers["authorization"]) == (
        "/v1/chat/completions", "Bearer " + API_KEY)
    assert request.body["temperature"] == 0.2


def test_openai_sdk_chat_completion_streamed_with_usage(sdk):
    chunks = list(sdk.chat.completions.create(
        model="gpt-3.5-turbo", messages=[{"role": "user", "content": "hi"}], stream=True,
        max_tokens=2, stream_options={"include_usage": True}))
    texts = [c.choices[0].delta.content for c in chunks if c.choices]
    assert "".join(t for t in texts if t) == "Hello from"
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "length"
    assert chunks[-1].choices == [] and chunks[-1].usage.completion_tokens == 2


async def test_openai_async_sdk_streams(openai_api):
    client = openai.AsyncOpenAI(api_key=API_KEY, base_url=openai_api.url, max_retries=0)
    async with client:
        stream = await client.chat.completions.create(
            model="gpt-4", messages=[{"role": "user", "content": "hi"}], stream=True)
        texts = [c.choices[0].delta.content async for c in stream]
    assert "".join(t for t in texts if t) == "Hello from GPT"


def test_openai_sdk_models_and_refusals(sdk, openai_api):
    assert sdk.models.retrieve("gpt-4").id == "gpt-4"
    assert [m.id for m in sdk.models.list()] == ["gpt-4", "gpt-4-turbo-preview", "gpt-3.5-turbo"]
    with pytest.raises(openai.NotFoundError):
        sdk.models.retrieve("gpt-5-imaginary")
    wrong = openai.OpenAI(api_key="sk-wrong-key-123456", base_url=openai_api.url, max_retries=0)
    with pytest.raises(openai.AuthenticationError) as caught:
        wrong.chat.completions.create(model="gpt-4", messages=[{"role": "user", "content": "x"}])
    assert caught.value.code == "invalid_api_key"
