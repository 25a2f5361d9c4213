import pytest

from kavren.models.base import BaseModel, ModelType


@pytest.mark.parametrize(
    "member, value",
    [
        (ModelType.OLLAMA, "ollama"),
        (ModelType.OPENAI, "openai"),
        (ModelType.CLAUDE, "claude"),
        (ModelType.CUSTOM, "custom"),
    ],
)
def test_model_type_converts_between_member_and_value(member, value):
    assert member.value == value
    assert ModelType(value) is member
    assert ModelType(member) is member
    assert member != value
    assert member


@pytest.mark.parametrize("value", ["gpt", "OPENAI", "", None])
def test_model_type_rejects_unknown_values(value):
    with pytest.raises(ValueError):
        ModelType(value)


def test_base_model_holds_identity_and_starts_not_ready():
    model = BaseModel(ModelType.OLLAMA, "llama3")
    assert model.model_type is ModelType.OLLAMA
    assert model.model_name == "llama3"
    assert model.is_ready is False


def test_base_model_takes_a_type_value_as_its_member():
    assert BaseModel("claude", "claude-3-haiku-20240307").model_type is ModelType.CLAUDE


def test_base_model_rejects_an_unknown_type():
    with pytest.raises(ValueError):
        BaseModel("gpt", "x")


async def test_base_model_answering_operations_are_left_to_adapters():
    model = BaseModel(ModelType.CUSTOM, "m")
    with pytest.raises(NotImplementedError):
        await model.initialize()
    with pytest.raises(NotImplementedError):
        await model.generate("hello", temperature=0.1)


def test_base_model_streaming_fails_at_the_call_not_when_read():
    model = BaseModel(ModelType.CUSTOM, "m")
    with pytest.raises(NotImplementedError):
        model.generate_streaming("hello")


async def test_shutdown_makes_a_ready_model_not_ready():
    model = BaseModel(ModelType.OPENAI, "gpt-4")
    model.is_ready = True
    assert await model.shutdown() is None
    assert model.is_ready is False

