"""Native functions travel like Python functions: by reference, under their module and name."""

import copy
import pickle

import pytest

from kavren.agents.resource_monitor.policies import ResourcePolicy
from kavren.core.execution import ExecutionManager
from kavren.models.vantry import get_vantry, is_model_supported

FUNCTIONS = [get_vantry, is_model_supported, ResourcePolicy.evaluate, ResourcePolicy.__init__, ExecutionManager.execute]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
@pytest.mark.parametrize("protocol", [2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL])
def test_pickling_gives_back_the_same_function(function, protocol):
    assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_copies_are_the_function_itself(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_a_bound_method_pickles_with_its_instance():
    policy = ResourcePolicy(cpu_threshold=70)
    evaluate = pickle.loads(pickle.dumps(policy.evaluate))
    assert evaluate.__self__.thresholds["cpu_percent"] == 70.0
    assert evaluate({}).reason == "Sufficient CPU resources available"


def test_fastapi_awaits_a_native_coroutine_endpoint_and_reads_its_signature():
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    app = FastAPI()
    app.add_api_route("/execute", ExecutionManager().execute, methods=["POST"])
    with TestClient(app) as client:
        reply = client.post("/execute", params={"prompt": "hi"})
        missing = client.post("/execute")
    assert reply.status_code == 200
    assert reply.json()["error"] == "No suitable model found"
    assert missing.status_code == 422  # `prompt` is a required text parameter
