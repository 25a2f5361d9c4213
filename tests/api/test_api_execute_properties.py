"""Random request bodies and client results through POST "/execute": a body the schema refuses
gets 422 and reaches no client; any other reaches the client as the prompt and three keywords,
and the reply holds the four entries in their order, or 500 when the result cannot make one."""

import json

import pydantic
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavren.api.schemas import ExecuteRequest, ExecuteResponse
from kavren.models.base import ModelType

json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-10, 10), st.floats(allow_nan=False, allow_infinity=False),
              st.text(max_size=8)),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=4), inner, max_size=3)),
    max_leaves=5,
)
bodies = st.fixed_dictionaries({}, optional={
    "prompt": st.one_of(st.text(max_size=20), json_values),
    "model_type": st.one_of(st.sampled_from([m.value for m in ModelType] + ["OLLAMA", "gemini"]), json_values),
    "model_name": st.one_of(st.text(max_size=8), st.none(), json_values),
    "parameters": st.one_of(st.dictionaries(st.text(max_size=6), json_values, max_size=3), json_values),
    "extra": json_values,
})
results = st.fixed_dictionaries({}, optional={
    "request_id": st.one_of(st.text(max_size=8), json_values),
    "model_id": st.one_of(st.text(max_size=8), json_values),
    "response": st.one_of(st.text(max_size=8), json_values),
    "agents_check": st.one_of(st.none(), st.dictionaries(st.text(max_size=4), json_values, max_size=2), json_values),
    "agent_checks": json_values,
    "error": st.text(max_size=5),
})
FIELDS = ["request_id", "model_id", "response", "agents_check"]


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=bodies, result=results)
def test_execute_bodies_and_results(api, fake, body, result):
    fake.calls.clear()
    fake.execute_result = result
    reply = api.post("/execute", content=json.dumps(body), headers={"content-type": "application/json"})
    try:
        request = ExecuteRequest.model_validate(body)
    except pydantic.ValidationError:
        assert reply.status_code == 422
        assert list(reply.json()) == ["detail"]
        assert fake.calls_of("execute") == []
        return
    [(args, kwargs)] = fake.calls_of("execute")
    assert args == (request.prompt,)
    assert list(kwargs.items()) == [("model_type", request.model_type), ("model_name", request.model_name),
                                    ("parameters", request.parameters)]
    copied = {name: result.get(name, None if name == "agents_check" else "") for name in FIELDS}
    try:
        expected = ExecuteResponse(**copied).model_dump(mode="json")
    except pydantic.ValidationError as error:
        assert reply.status_code == 500
        assert reply.json() == {"detail": str(error)}
    else:
        assert reply.status_code == 200
        assert list(reply.json().items()) == list(expected.items())
