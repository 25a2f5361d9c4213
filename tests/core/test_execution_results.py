"""Executing a prompt: the result's shape, routing by precedence, agent findings and failures."""

import asyncio
import copy
import re
import uuid
from types import SimpleNamespace

import pytest

from execution_doubles import (
    CLOUD,
    CONNECTED,
    DISCONNECTED,
    LOCAL,
    EchoModel,
    Ready,
    StubAction,
    StubConnectivityAgent,
    StubPolicy,
    StubResourceMonitor,
    await_error_text,
    connectivity_routing,
    error_text,
    policy_result,
    resource_routing,
)
from kavren.agents.connectivity.policies import ConnectivityState
from kavren.agents.resource_monitor.policies import ExecutionTarget
from kavren.models.base import ModelType

HEAD = ["request_id", "agent_checks", "routing_decision", "selected_model"]
RESPONSE_KEYS = HEAD + ["model_id", "response", "connectivity_metrics"]
STREAM_KEYS = HEAD + ["model_id", "stream", "connectivity_metrics"]
FAILURE_KEYS = HEAD + ["error"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
METRICS = {"connection_type": "wifi", "latency": 12.5, "packet_loss": 0.0, "bandwidth": 50.0, "timestamp": 1.0}


def routing_line(resource, connectivity):
    return ("INFO", "Routing decisions - Resource: %s, Connectivity: %s" % (resource, connectivity))


DEFAULT_LINE = ("INFO", "Selecting default model type: %s" % ModelType.OLLAMA)
DISCONNECTED_LINE = ("INFO", "Selecting local model due to connectivity state: DISCONNECTED")
CLOUD_LINE = ("INFO", "Selecting cloud model due to resource target: cloud")
LOCAL_LINE = ("INFO", "Selecting local model due to connectivity target: %s" % LOCAL.value)


@pytest.fixture
def local_model():
    return EchoModel(ModelType.OLLAMA, "llama")


@pytest.fixture
def cloud_model():
    return EchoModel(ModelType.OPENAI, "gpt")


@pytest.fixture
def stocked(manager, local_model, cloud_model):
    manager.register_model(local_model)
    manager.register_model(cloud_model)
    return manager


ABSENT = object()


def with_agents(manager, resource=ABSENT, metrics=ABSENT, judged=None, action_value="acted"):
    """Registers a resource monitor giving `resource` and a connectivity agent delivering
    `metrics` (each only when given), judged by a policy that gives `judged`."""
    monitors = SimpleNamespace(resource=None, connectivity=None)
    if resource is not ABSENT:
        monitors.resource = StubResourceMonitor(resource)
        manager.register_agent(monitors.resource)
    if metrics is not ABSENT:
        monitors.connectivity = StubConnectivityAgent(metrics)
        manager.register_agent(monitors.connectivity)
    manager.connectivity_policy = monitors.policy = StubPolicy(judged)
    manager.connectivity_action_handler = monitors.action = StubAction(action_value)
    return monitors


# --- the result ---------------------------------------------------------------------------------


async def test_no_agents_and_no_type_takes_the_default_route(stocked, local_model, exec_log):
    exec_log_before = exec_log()
    result = await stocked.execute("hello")
    assert list(result) == RESPONSE_KEYS
    assert result["agent_checks"] == []
    assert result["routing_decision"] == {"resource_routing": None, "connectivity_routing": None}
    assert list(result["routing_decision"]) == ["resource_routing", "connectivity_routing"]
    assert result["selected_model"] == result["model_id"] == "ollama:llama"
    assert result["response"] == {"response": "echo:hello"}
    assert result["connectivity_metrics"] is None
    assert local_model.step.calls == [(("hello",), {})]
    assert exec_log()[len(exec_log_before):] == [routing_line(None, None), DEFAULT_LINE]


async def test_the_response_is_the_models_own_object(stocked, local_model):
    answer = object()
    local_model.step.outcome = lambda *a, **k: answer
    result = await stocked.execute("p")
    assert result["response"] is answer


async def test_request_ids_are_fresh_version_4_uuids(stocked):
    ids = [(await stocked.execute("p"))["request_id"] for _ in range(20)]
    for request_id in ids:
        assert UUID4.match(request_id)
        assert str(uuid.UUID(request_id)) == request_id
        assert uuid.UUID(request_id).version == 4
    assert len(set(ids)) == len(ids)


async def test_no_model_gives_the_failure_result_with_five_keys(manager, exec_log):
    result = await manager.execute("p")
    assert list(result) == FAILURE_KEYS
    assert result["error"] == "No suitable model found"
    assert result["selected_model"] is None
    assert UUID4.match(result["request_id"])
    assert [line for line in exec_log() if line[0] != "INFO"] == []


async def test_every_result_is_a_new_dictionary(stocked):
    with_agents(stocked, resource={"target": "local_cpu", "state": "available", "reason": "r"})
    first, second = await stocked.execute("p"), await stocked.execute("p")
    assert first is not second
    assert first["agent_checks"] is not second["agent_checks"]
    assert first["routing_decision"] is not second["routing_decision"]
    assert first["routing_decision"]["resource_routing"] is not second["routing_decision"]["resource_routing"]


# --- routing precedence -------------------------------------------------------------------------

CLOUD_CHECK = {"target": "cloud", "state": "constrained", "reason": "System resources constrained"}
GPU_CHECK = {"target": "local_gpu", "state": "available", "reason": "GPU available"}
CPU_CHECK = {"target": "local_cpu", "state": "available", "reason": "Sufficient CPU resources available"}


@pytest.mark.parametrize(
    "resource, judged, chosen, rule_line",
    [
        pytest.param(None, None, "ollama:llama", DEFAULT_LINE, id="no-findings"),
        pytest.param(CLOUD_CHECK, policy_result(DISCONNECTED, LOCAL), "ollama:llama", DISCONNECTED_LINE,
                     id="disconnected-beats-cloud-target"),
        pytest.param(CLOUD_CHECK, policy_result(DISCONNECTED, CLOUD), "ollama:llama", DISCONNECTED_LINE,
                     id="disconnected-whatever-its-target"),
        pytest.param(CLOUD_CHECK, policy_result(CONNECTED, LOCAL), "openai:gpt", CLOUD_LINE,
                     id="cloud-target-beats-local-connectivity"),
        pytest.param(CLOUD_CHECK, None, "openai:gpt", CLOUD_LINE, id="cloud-target-alone"),
        pytest.param(CLOUD_CHECK, policy_result(CONNECTED, CLOUD), "openai:gpt", CLOUD_LINE,
                     id="cloud-target-connected"),
        pytest.param(GPU_CHECK, policy_result(CONNECTED, LOCAL), "ollama:llama", LOCAL_LINE,
                     id="local-connectivity-target"),
        pytest.param(None, policy_result(CONNECTED, LOCAL), "ollama:llama", LOCAL_LINE,
                     id="local-connectivity-target-alone"),
        pytest.param(CPU_CHECK, policy_result(CONNECTED, CLOUD), "ollama:llama", DEFAULT_LINE,
                     id="cloud-connectivity-is-no-rule"),
        pytest.param(GPU_CHECK, None, "ollama:llama", DEFAULT_LINE, id="local-gpu-target"),
        pytest.param(CPU_CHECK, None, "ollama:llama", DEFAULT_LINE, id="local-cpu-target"),
        # only the text "cloud" counts: neither the member nor another spelling
        pytest.param({"target": ExecutionTarget.CLOUD}, None, "ollama:llama", DEFAULT_LINE, id="member-not-text"),
        pytest.param({"target": "CLOUD"}, None, "ollama:llama", DEFAULT_LINE, id="upper-case-text"),
        pytest.param({"state": "critical"}, None, "ollama:llama", DEFAULT_LINE, id="no-target"),
    ],
)
async def test_routing_precedence(stocked, exec_log, resource, judged, chosen, rule_line):
    metrics = dict(METRICS) if judged is not None else ABSENT
    with_agents(stocked, resource=ABSENT if resource is None else resource, metrics=metrics, judged=judged)
    result = await stocked.execute("route me")
    expected_resource = resource_routing(resource) if resource else None
    expected_connectivity = connectivity_routing(judged) if judged else None
    assert result["routing_decision"] == {
        "resource_routing": expected_resource,
        "connectivity_routing": expected_connectivity,
    }
    assert result["selected_model"] == result["model_id"] == chosen
    routing_lines = [line for line in exec_log() if not line[1].startswith("Registered")]
    assert routing_lines == [routing_line(expected_resource, expected_connectivity), rule_line]


async def test_routing_to_a_type_without_models_fails_even_when_another_has_one(manager, local_model, exec_log):
    manager.register_model(local_model)
    with_agents(manager, resource=CLOUD_CHECK)
    result = await manager.execute("p")
    assert list(result) == FAILURE_KEYS
    assert result["error"] == "No suitable model found"
    assert local_model.step.calls == []
    assert CLOUD_LINE in exec_log()


async def test_a_given_type_skips_routing_but_keeps_the_decision(stocked, cloud_model, exec_log):
    judged = policy_result(DISCONNECTED, LOCAL)
    with_agents(stocked, resource=CLOUD_CHECK, metrics=dict(METRICS), judged=judged)
    before = len(exec_log())
    result = await stocked.execute("p", ModelType.OPENAI)
    assert result["selected_model"] == "openai:gpt"
    assert result["routing_decision"] == {
        "resource_routing": resource_routing(CLOUD_CHECK),
        "connectivity_routing": connectivity_routing(judged),
    }
    assert exec_log()[before:] == []
    assert cloud_model.step.calls == [(("p",), {})]


async def test_a_given_type_is_used_even_when_routing_would_choose_another(stocked):
    with_agents(stocked, resource=CLOUD_CHECK)
    result = await stocked.execute("p", model_type=ModelType.OLLAMA)
    assert result["model_id"] == "ollama:llama"


@pytest.mark.parametrize(
    "kwargs, outcome",
    [
        # a name without a type is looked up in the routed type only
        pytest.param({"model_name": "gpt"}, "No suitable model found", id="name-outside-routed-type"),
        pytest.param({"model_name": "mistral"}, "ollama:mistral", id="name-inside-routed-type"),
        pytest.param({"model_name": ""}, "ollama:llama", id="empty-name"),
        pytest.param({"model_type": ModelType.OPENAI, "model_name": "gpt"}, "openai:gpt", id="type-and-name"),
        pytest.param({"model_type": ModelType.OPENAI, "model_name": "llama"}, "No suitable model found",
                     id="no-fallback-to-another-type"),
        pytest.param({"model_type": ModelType.CLAUDE}, "No suitable model found", id="type-without-models"),
        # the type is taken as it comes: a text is not a registry key
        pytest.param({"model_type": "openai"}, "No suitable model found", id="type-as-text"),
    ],
)
async def test_model_selection_within_execute(stocked, kwargs, outcome):
    stocked.register_model(EchoModel(ModelType.OLLAMA, "mistral"))
    result = await stocked.execute("p", **kwargs)
    if outcome.startswith("No suitable"):
        assert list(result) == FAILURE_KEYS and result["error"] == outcome
    else:
        assert result["selected_model"] == result["model_id"] == outcome


async def test_a_given_type_that_is_false_lets_routing_choose(stocked, exec_log):
    result = await stocked.execute("p", model_type="")
    assert result["model_id"] == "ollama:llama"
    assert DEFAULT_LINE in exec_log()


# --- resource findings --------------------------------------------------------------------------


async def test_the_resource_check_is_asked_with_the_prompt_as_keyword(stocked):
    monitors = with_agents(stocked, resource=CPU_CHECK)
    result = await stocked.execute("what is load?")
    assert monitors.resource.step.calls == [((), {"prompt": "what is load?"})]
    entry = result["agent_checks"][0]
    assert entry == {"agent": "resource_monitor", "result": CPU_CHECK}
    assert list(entry) == ["agent", "result"]
    assert entry["result"] is monitors.resource.step.outcome


async def test_resource_routing_takes_three_entries_in_order_missing_ones_as_nothing(stocked):
    check = {"reason": "why", "extra": 1, "target": "local_gpu"}
    with_agents(stocked, resource=check)
    result = await stocked.execute("p")
    routing = result["routing_decision"]["resource_routing"]
    assert routing == {"target": "local_gpu", "state": None, "reason": "why"}
    assert list(routing) == ["target", "state", "reason"]


async def test_a_resource_result_is_read_through_its_own_get(stocked):
    class Finding:
        def get(self, key, default=None):
            return {"target": "cloud", "state": "critical"}.get(key, default)

    finding = Finding()
    with_agents(stocked, resource=finding)
    result = await stocked.execute("p")
    assert result["agent_checks"] == [{"agent": "resource_monitor", "result": finding}]
    assert result["routing_decision"]["resource_routing"] == {"target": "cloud", "state": "critical", "reason": None}
    assert result["model_id"] == "openai:gpt"


@pytest.mark.parametrize("finding", [{}, None, False, 0, "", []])
async def test_a_false_resource_finding_leaves_no_trace(stocked, exec_log, finding):
    with_agents(stocked, resource=finding)
    result = await stocked.execute("p")
    assert result["agent_checks"] == []
    assert result["routing_decision"]["resource_routing"] is None
    assert [line for line in exec_log() if line[0] != "INFO"] == []


async def test_a_failing_resource_check_is_a_warning_and_the_measurement_still_runs(stocked, exec_log):
    monitors = with_agents(stocked, resource=RuntimeError("sensor offline"), metrics=dict(METRICS),
                           judged=policy_result(CONNECTED, CLOUD))
    result = await stocked.execute("p")
    assert ("WARNING", "resource_monitor check failed: sensor offline") in exec_log()
    assert monitors.connectivity.step.calls == [((), {})]
    assert result["routing_decision"]["resource_routing"] is None
    assert [entry["agent"] for entry in result["agent_checks"]] == ["connectivity_monitor"]
    assert list(result) == RESPONSE_KEYS


async def test_a_resource_finding_without_get_ends_the_execution(stocked, exec_log):
    with_agents(stocked, resource=["not", "a", "mapping"])
    result = await stocked.execute("p")
    text = error_text(lambda: ["x"].get("target"))
    assert list(result) == FAILURE_KEYS
    assert result["error"] == text
    assert result["agent_checks"] == [{"agent": "resource_monitor", "result": ["not", "a", "mapping"]}]
    assert result["selected_model"] is None
    assert ("ERROR", "Execution error: " + text) in exec_log()


# --- connectivity findings ----------------------------------------------------------------------


async def test_connectivity_metrics_pass_through_policy_and_action_unchanged(stocked):
    metrics = dict(METRICS)
    judged = policy_result(CONNECTED, CLOUD, "fine")
    action_value = {"action": "allow_cloud"}
    monitors = with_agents(stocked, metrics=metrics, judged=judged, action_value=action_value)
    result = await stocked.execute("p")
    assert monitors.connectivity.step.calls == [((), {})]
    assert monitors.policy.calls == [((metrics,), {})]
    assert monitors.policy.calls[0][0][0] is metrics
    assert monitors.action.step.calls == [((judged,), {})]
    assert monitors.action.step.calls[0][0][0] is judged
    assert result["agent_checks"] == [{"agent": "connectivity_monitor", "result": action_value}]
    assert result["agent_checks"][0]["result"] is action_value
    routing = result["routing_decision"]["connectivity_routing"]
    assert routing == {"state": CONNECTED.value, "target": "cloud", "reason": "fine"}
    assert list(routing) == ["state", "target", "reason"]
    assert result["connectivity_metrics"] is metrics


async def test_both_entries_come_resource_first(stocked):
    with_agents(stocked, resource=CPU_CHECK, metrics=dict(METRICS), judged=policy_result(CONNECTED, CLOUD))
    result = await stocked.execute("p")
    assert [entry["agent"] for entry in result["agent_checks"]] == ["resource_monitor", "connectivity_monitor"]


@pytest.mark.parametrize("metrics", [{}, None, 0, False])
async def test_false_metrics_are_not_judged(stocked, exec_log, metrics):
    monitors = with_agents(stocked, metrics=metrics, judged=policy_result(DISCONNECTED, LOCAL))
    result = await stocked.execute("p")
    assert monitors.policy.calls == []
    assert monitors.action.step.calls == []
    assert result["agent_checks"] == []
    assert result["routing_decision"]["connectivity_routing"] is None
    assert result["connectivity_metrics"] is None
    assert [line for line in exec_log() if line[0] != "INFO"] == []


class NoState:
    target = CLOUD
    reason = "r"


class StateWithoutValue:
    state = "connected"
    target = CLOUD
    reason = "r"


@pytest.mark.parametrize(
    "policy, action, expected_error, action_completed",
    [
        pytest.param(RuntimeError("policy broke"), "acted", lambda: "policy broke", False, id="evaluate-raises"),
        pytest.param(policy_result(CONNECTED, CLOUD), RuntimeError("action broke"), lambda: "action broke", False,
                     id="action-raises"),
        pytest.param(NoState(), "acted", lambda: error_text(lambda: NoState().state), True,
                     id="result-without-state"),
        pytest.param(StateWithoutValue(), "acted", lambda: error_text(lambda: "connected".value), True,
                     id="state-without-value"),
    ],
)
async def test_a_failing_connectivity_step_is_a_warning_and_the_metrics_stay(
    stocked, exec_log, policy, action, expected_error, action_completed
):
    metrics = dict(METRICS)
    monitors = with_agents(stocked, metrics=metrics, judged=policy, action_value=action)
    result = await stocked.execute("p")
    assert ("WARNING", "Connectivity policy evaluation failed: " + expected_error()) in exec_log()
    assert result["routing_decision"]["connectivity_routing"] is None
    entries = [{"agent": "connectivity_monitor", "result": "acted"}] if action_completed else []
    assert result["agent_checks"] == entries
    assert list(result) == RESPONSE_KEYS
    assert result["connectivity_metrics"] is metrics
    assert not [line for line in exec_log() if line[0] == "ERROR"]
    if isinstance(policy, BaseException):
        assert monitors.action.step.calls == []


async def test_an_action_that_is_not_awaitable_is_a_connectivity_warning(stocked, exec_log):
    metrics = dict(METRICS)
    with_agents(stocked, metrics=metrics, judged=policy_result(CONNECTED, CLOUD))
    stocked.connectivity_action_handler = SimpleNamespace(execute=lambda result: {"sync": True})
    result = await stocked.execute("p")
    text = await_error_text({"sync": True})
    assert ("WARNING", "Connectivity policy evaluation failed: " + text) in exec_log()
    assert result["agent_checks"] == []
    assert result["connectivity_metrics"] is metrics


async def test_a_failing_measurement_is_a_warning_naming_the_connectivity_monitor(stocked, exec_log):
    monitors = with_agents(stocked, resource=CPU_CHECK, metrics=ConnectionError("no route"))
    monitors.connectivity.name = "my own name"
    monitors.resource.name = "another name"
    result = await stocked.execute("p")
    assert ("WARNING", "connectivity_monitor check failed: no route") in exec_log()
    assert result["connectivity_metrics"] is None
    assert [entry["agent"] for entry in result["agent_checks"]] == ["resource_monitor"]
    assert monitors.policy.calls == []


@pytest.mark.parametrize(
    "checked, warning",
    [
        pytest.param("resource", "resource_monitor check failed: ", id="resource"),
        pytest.param("connectivity", "connectivity_monitor check failed: ", id="connectivity"),
    ],
)
async def test_a_check_giving_something_not_awaitable_is_a_warning(stocked, exec_log, checked, warning):
    with_agents(stocked, resource=CPU_CHECK, metrics=dict(METRICS), judged=policy_result(CONNECTED, CLOUD))
    agent = stocked.resource_monitor if checked == "resource" else stocked.connectivity_monitor
    operation = "check" if checked == "resource" else "measure_connection_metrics"
    setattr(agent, operation, lambda *args, **kwargs: {"plain": "dict"})
    result = await stocked.execute("p")
    assert ("WARNING", warning + await_error_text({"plain": "dict"})) in exec_log()
    assert list(result) == RESPONSE_KEYS


# --- failures that end the execution ------------------------------------------------------------


def _call(function):
    return function()


def _raises(error):
    def operation(*args, **kwargs):
        raise error

    return operation


class Nameless:
    model_type = ModelType.OLLAMA


@pytest.mark.parametrize(
    "arrange, expected_error, selected",
    [
        pytest.param(lambda m: setattr(m.resource_monitor, "check", _raises(RuntimeError("cannot check"))),
                     lambda: "cannot check", None, id="check-raises-when-called"),
        pytest.param(lambda m: (setattr(m.resource_monitor, "check", lambda prompt=None: Ready(CPU_CHECK)),
                                setattr(m.connectivity_monitor, "measure_connection_metrics",
                                        _raises(OSError("cannot measure")))),
                     lambda: "cannot measure", None, id="measure-raises-when-called"),
        pytest.param(lambda m: setattr(m.resource_monitor, "check", None),
                     lambda: error_text(lambda: _call(None)), None, id="check-not-callable"),
        pytest.param(lambda m: setattr(m.models[ModelType.OLLAMA]["llama"].step, "outcome", ValueError("bad answer")),
                     lambda: "bad answer", "ollama:llama", id="generate-raises"),
        pytest.param(lambda m: setattr(m.models[ModelType.OLLAMA]["llama"], "generate", lambda *a, **k: "text"),
                     lambda: await_error_text("text"), "ollama:llama", id="generate-not-awaitable"),
        pytest.param(lambda m: m.models[ModelType.OLLAMA].update(llama=SimpleNamespace(
                         model_type=ModelType.OLLAMA, model_name="llama")),
                     lambda: error_text(lambda: SimpleNamespace().generate), "ollama:llama", id="model-without-generate"),
        pytest.param(lambda m: m.models[ModelType.OLLAMA].update(llama=object()),
                     lambda: error_text(lambda: object().model_type), None, id="model-without-type"),
        pytest.param(lambda m: m.models[ModelType.OLLAMA].update(llama=Nameless()),
                     lambda: error_text(lambda: Nameless().model_name), None, id="model-without-name"),
    ],
)
async def test_an_error_inside_the_execution_becomes_a_failure_result(stocked, exec_log, arrange, expected_error,
                                                                      selected):
    with_agents(stocked, resource=CPU_CHECK, metrics=dict(METRICS), judged=policy_result(CONNECTED, CLOUD))
    arrange(stocked)
    before = len(exec_log())
    result = await stocked.execute("p")
    text = expected_error()
    assert list(result) == FAILURE_KEYS
    assert result["error"] == text
    assert result["selected_model"] == selected
    errors = [line for line in exec_log()[before:] if line[0] in ("ERROR", "WARNING")]
    assert errors == [("ERROR", "Execution error: " + text)]


async def test_a_failure_after_the_checks_keeps_what_was_recorded(stocked):
    judged = policy_result(CONNECTED, CLOUD)
    with_agents(stocked, resource=CPU_CHECK, metrics=dict(METRICS), judged=judged)
    stocked.models[ModelType.OLLAMA]["llama"].step.outcome = RuntimeError("down")
    result = await stocked.execute("p")
    assert result["agent_checks"] == [
        {"agent": "resource_monitor", "result": CPU_CHECK},
        {"agent": "connectivity_monitor", "result": "acted"},
    ]
    assert result["routing_decision"] == {
        "resource_routing": resource_routing(CPU_CHECK),
        "connectivity_routing": connectivity_routing(judged),
    }
    assert result["selected_model"] == "ollama:llama"
    assert "model_id" not in result and "connectivity_metrics" not in result


async def test_an_error_with_an_empty_text_still_ends_with_an_error_entry(stocked, exec_log):
    stocked.models[ModelType.OLLAMA]["llama"].step.outcome = RuntimeError()
    result = await stocked.execute("p")
    assert list(result) == FAILURE_KEYS
    assert result["error"] == ""
    assert ("ERROR", "Execution error: ") in exec_log()


# --- streaming and parameters -------------------------------------------------------------------


async def test_a_stream_is_handed_back_unstarted(stocked, local_model):
    result = await stocked.execute("tell me", parameters={"stream": True, "temperature": 0.2})
    assert list(result) == STREAM_KEYS
    assert result["model_id"] == result["selected_model"] == "ollama:llama"
    assert result["connectivity_metrics"] is None
    assert local_model.step.calls == []
    assert local_model.stream_calls == [(("tell me",), {"stream": True, "temperature": 0.2})]
    stream = result["stream"]
    assert local_model.stream_started is False
    assert [chunk async for chunk in stream] == ["a", "b"]
    assert local_model.stream_started is True


async def test_the_stream_is_the_object_the_model_returned(stocked, local_model):
    marker = object()
    local_model.generate_streaming = lambda prompt, **parameters: marker
    result = await stocked.execute("p", parameters={"stream": True})
    assert result["stream"] is marker


async def test_a_stream_result_carries_the_measured_metrics(stocked):
    metrics = dict(METRICS)
    with_agents(stocked, metrics=metrics, judged=policy_result(CONNECTED, CLOUD))
    result = await stocked.execute("p", parameters={"stream": 1})
    assert list(result) == STREAM_KEYS
    assert result["connectivity_metrics"] is metrics
    await result["stream"].aclose()


@pytest.mark.parametrize("flag", [True, 1, "yes", [0]])
async def test_any_true_stream_flag_streams(stocked, local_model, flag):
    result = await stocked.execute("p", parameters={"stream": flag})
    assert "stream" in result and "response" not in result
    assert local_model.stream_calls == [(("p",), {"stream": flag})]
    await result["stream"].aclose()


@pytest.mark.parametrize("flag", [False, 0, None, ""])
async def test_a_false_stream_flag_is_passed_to_generate(stocked, local_model, flag):
    result = await stocked.execute("p", parameters={"stream": flag, "top_k": 3})
    assert list(result) == RESPONSE_KEYS
    assert local_model.step.calls == [(("p",), {"stream": flag, "top_k": 3})]
    assert local_model.stream_calls == []


async def test_a_failing_stream_call_is_an_execution_error(stocked, local_model, exec_log):
    def refuse(prompt, **parameters):
        raise NotImplementedError("no streaming here")

    local_model.generate_streaming = refuse
    result = await stocked.execute("p", parameters={"stream": True})
    assert list(result) == FAILURE_KEYS
    assert result["error"] == "no streaming here"
    assert result["selected_model"] == "ollama:llama"
    assert ("ERROR", "Execution error: no streaming here") in exec_log()


@pytest.mark.parametrize("parameters", [None, {}])
async def test_no_parameters_means_no_keywords(stocked, local_model, parameters):
    await stocked.execute("p", parameters=parameters)
    assert local_model.step.calls == [(("p",), {})]


async def test_parameters_become_keywords_and_the_callers_dict_is_untouched(stocked, local_model):
    def greedy(prompt, **parameters):
        parameters["added"] = True
        parameters.pop("temperature")
        return "ok"

    local_model.step.outcome = greedy
    parameters = {"temperature": 0.5, "max_tokens": 10, "request_id": "caller's own"}
    snapshot = copy.deepcopy(parameters)
    result = await stocked.execute("p", parameters=parameters)
    assert local_model.step.calls[0][1] == {"temperature": 0.5, "max_tokens": 10, "request_id": "caller's own"}
    assert parameters == snapshot
    assert result["request_id"] != "caller's own"


async def test_execute_changes_nothing_of_the_manager(stocked):
    with_agents(stocked, resource=CLOUD_CHECK, metrics=dict(METRICS), judged=policy_result(CONNECTED, CLOUD))
    models = {t: dict(entry) for t, entry in stocked.models.items()}
    agents = list(stocked.agents)
    slots = (stocked.resource_monitor, stocked.connectivity_monitor, stocked.connectivity_policy,
             stocked.connectivity_action_handler)
    await stocked.execute("p")
    await stocked.execute("p", parameters={"stream": True})
    assert stocked.models == models
    assert stocked.agents == agents
    assert (stocked.resource_monitor, stocked.connectivity_monitor, stocked.connectivity_policy,
            stocked.connectivity_action_handler) == slots


# --- the order of operations --------------------------------------------------------------------


async def test_both_checks_are_called_before_either_is_awaited(stocked, local_model):
    events = []

    class CallOrderMonitor(StubResourceMonitor):
        def check(self, prompt=None):
            events.append("check called")
            return Ready(CPU_CHECK, events, "check")

    class CallOrderLink(StubConnectivityAgent):
        def measure_connection_metrics(self):
            events.append("measure called")
            return Ready(dict(METRICS), events, "measure")

    stocked.register_agent(CallOrderMonitor())
    stocked.register_agent(CallOrderLink())
    stocked.connectivity_policy = StubPolicy(policy_result(CONNECTED, CLOUD), events=events)
    stocked.connectivity_action_handler = StubAction("acted", events=events)
    local_model.step.events = events
    await stocked.execute("p")
    assert events == [
        "check called",
        "measure called",
        "check awaited",
        "measure awaited",
        "evaluate",
        "action started",
        "action finished",
        "generate started",
        "generate finished",
    ]


async def test_the_checks_run_one_after_the_other(stocked):
    events = []
    with_agents(stocked, resource=CPU_CHECK, metrics=dict(METRICS), judged=policy_result(CONNECTED, CLOUD))
    for step in (stocked.resource_monitor.step, stocked.connectivity_monitor.step):
        step.events, step.yields = events, 5
    await stocked.execute("p")
    assert events == ["check started", "check finished", "measure started", "measure finished"]


async def test_slots_are_read_once_but_the_registry_when_selecting(manager):
    gate = asyncio.Event()
    monitor = StubResourceMonitor(CLOUD_CHECK, gate=gate)
    manager.register_agent(monitor)
    task = asyncio.ensure_future(manager.execute("p"))
    for _ in range(100):
        if monitor.step.entered:
            break
        await asyncio.sleep(0)
    assert monitor.step.entered
    late_link = StubConnectivityAgent(dict(METRICS))
    manager.register_agent(late_link)
    late_model = EchoModel(ModelType.OPENAI, "late")
    manager.register_model(late_model)
    gate.set()
    result = await task
    assert late_link.step.calls == []
    assert result["connectivity_metrics"] is None
    assert result["model_id"] == "openai:late"
    assert late_model.step.calls == [(("p",), {})]


async def test_a_connectivity_state_is_compared_by_value(stocked):
    # a state from another enumeration with the same value routes like DISCONNECTED itself
    import enum

    class ForeignState(enum.Enum):
        DOWN = ConnectivityState.DISCONNECTED.value

    judged = SimpleNamespace(state=ForeignState.DOWN, target=CLOUD, reason="foreign")
    with_agents(stocked, resource=CLOUD_CHECK, metrics=dict(METRICS), judged=judged)
    result = await stocked.execute("p")
    assert result["model_id"] == "ollama:llama"
    assert result["routing_decision"]["connectivity_routing"] == {
        "state": ConnectivityState.DISCONNECTED.value, "target": "cloud", "reason": "foreign",
    }
