"""The provider key format check over random keys and model types."""

from hypothesis import given, settings
from hypothesis import strategies as st

from kavren.models.base import ModelType
from kavren.models.validation import ModelValidator, ValidationError, ValidationErrorType

check_key = ModelValidator()._validate_api_key_format
AUTHENTICATION_ERROR = ValidationErrorType.AUTHENTICATION_ERROR


def expected(key, model_type):
    if key == "":
        return ValidationError(AUTHENTICATION_ERROR, "API key is required", None)
    if model_type == ModelType.OPENAI and not key.startswith("sk-"):
        return ValidationError(AUTHENTICATION_ERROR, "Invalid OpenAI API key format", None)
    if model_type == ModelType.CLAUDE and not key.startswith("sk-ant-"):
        return ValidationError(AUTHENTICATION_ERROR, "Invalid Claude API key format", None)
    return None


# Keys built around the two prefixes: cut short, in another case, with blanks, or whole.
prefixes = st.sampled_from(["", "s", "sk", "sk-", "SK-", "sk_", " sk-", "sk-a", "sk-an", "sk-ant", "sk-ant-",
                            "SK-ANT-", "sk-ANT-", "sk-ant_", "\u017fk-", "sk\u2010"])
keys = st.one_of(st.tuples(prefixes, st.text(max_size=12)).map("".join), st.text(max_size=12))
# Any value is accepted as the model type; only equality with the two members counts.
model_types = st.one_of(st.sampled_from(list(ModelType)), st.sampled_from(["openai", "claude", None, 0]))


@settings(max_examples=500, deadline=None)
@given(key=keys, model_type=model_types)
def test_key_format_findings(key, model_type):
    assert check_key(key, model_type) == expected(key, model_type)


@settings(max_examples=100, deadline=None)
@given(key=st.one_of(st.none(), st.binary(max_size=8), st.integers(), st.lists(st.text(), max_size=2)),
       model_type=model_types)
def test_a_key_that_is_not_text_is_refused_by_the_call(key, model_type):
    try:
        check_key(key, model_type)
    except TypeError as error:
        assert str(error) == "Argument 'api_key' has incorrect type (expected str, got %s)" % type(key).__name__
    else:
        raise AssertionError("accepted %r" % (key,))
