"""The seven schema classes: fields in order with their types and defaults, and validation."""

import json
from typing import Any, Dict, List, Optional

import pydantic
import pytest

import kavren.api.schemas as schemas
from kavren.models.base import ModelType

REQUIRED = pydantic.fields.PydanticUndefined

# class, description, [(field, annotation, default)]
TABLE = [
    ("ModelHookRequest", "Request to hook a new model",
     [("type", ModelType, REQUIRED), ("name", str, REQUIRED), ("endpoint", Optional[str], None),
      ("api_key", Optional[str], None)]),
    ("ResourceMonitorConfig", "Configuration for resource monitoring thresholds",
     [("cpu_threshold", Optional[float], 80.0), ("memory_threshold", Optional[float], 85.0),
      ("load_threshold", Optional[float], 4.0), ("gpu_threshold", Optional[float], 85.0),
      ("critical_cpu", Optional[float], 90.0), ("critical_memory", Optional[float], 95.0),
      ("critical_gpu", Optional[float], 95.0)]),
    ("ConnectivityMonitorConfig", "Configuration for connectivity monitoring",
     [("latency_threshold", Optional[float], 200.0), ("packet_loss_threshold", Optional[float], 10.0),
      ("bandwidth_threshold", Optional[float], 5.0), ("check_interval", Optional[int], 30),
      ("endpoints", Optional[List[str]], None)]),
    ("SessionResponse", "Response for session creation", [("session_id", str, REQUIRED), ("status", str, REQUIRED)]),
    ("ExecuteRequest", "Request to execute a prompt",
     [("prompt", str, REQUIRED), ("model_type", Optional[ModelType], None), ("model_name", Optional[str], None),
      ("parameters", Dict[str, Any], REQUIRED)]),
    ("ExecuteResponse", "Response from execution",
     [("request_id", str, REQUIRED), ("model_id", str, REQUIRED), ("response", str, REQUIRED),
      ("agents_check", Optional[Dict[str, Any]], None)]),
    ("ConnectivityMetricsResponse", "Response schema for connectivity metrics",
     [("connection_type", Optional[str], None), ("latency", Optional[float], None),
      ("packet_loss", Optional[float], None), ("bandwidth", Optional[float], None),
      ("timestamp", Optional[float], None)]),
]


@pytest.mark.parametrize("name, doc, fields", TABLE, ids=[row[0] for row in TABLE])
def test_each_class_has_its_fields_in_order_with_types_and_defaults(name, doc, fields):
    cls = getattr(schemas, name)
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("kavren.api.schemas", name, doc)
    declared = [(f, info.annotation, info.default) for f, info in cls.model_fields.items()]
    assert declared == fields
    assert [f for f in cls.model_json_schema()["properties"]] == [f for f, _, _ in fields]


def test_the_module_holds_the_names_its_field_types_are_written_with():
    assert schemas.BaseModel is pydantic.BaseModel and schemas.Field is pydantic.Field
    assert (schemas.Dict, schemas.Any, schemas.Optional, schemas.List) == (Dict, Any, Optional, List)
    assert schemas.ModelType is ModelType
    names = [n for n in vars(schemas) if not n.startswith("__")]
    assert names[-7:] == [row[0] for row in TABLE]


@pytest.mark.parametrize(
    "given, export",
    [
        ({}, {"cpu_threshold": 80.0, "memory_threshold": 85.0, "load_threshold": 4.0, "gpu_threshold": 85.0,
              "critical_cpu": 90.0, "critical_memory": 95.0, "critical_gpu": 95.0}),
        ({"cpu_threshold": None}, {"cpu_threshold": None, "memory_threshold": 85.0, "load_threshold": 4.0,
                                   "gpu_threshold": 85.0, "critical_cpu": 90.0, "critical_memory": 95.0,
                                   "critical_gpu": 95.0}),
    ],
)
def test_resource_monitor_config_exports_every_threshold_in_order(given, export):
    exported = schemas.ResourceMonitorConfig(**given).model_dump()
    assert list(exported.items()) == list(export.items())


def test_connectivity_config_keeps_a_whole_check_interval_and_no_endpoints():
    exported = schemas.ConnectivityMonitorConfig().model_dump()
    assert type(exported["check_interval"]) is int and exported["check_interval"] == 30
    assert exported["endpoints"] is None
    assert schemas.ConnectivityMonitorConfig(check_interval="7").check_interval == 7


def test_no_two_execute_requests_share_one_parameter_dictionary():
    first, second = schemas.ExecuteRequest(prompt="a"), schemas.ExecuteRequest(prompt="b")
    first.parameters["temperature"] = 0.2
    assert second.parameters == {} and first.parameters is not second.parameters


@pytest.mark.parametrize(
    "body",
    [{"type": "llama", "name": "x"}, {"type": "OLLAMA", "name": "x"}, {"type": "ollama"}, {"name": "x"},
     {"type": "ollama", "name": 5}],
)
def test_a_hook_request_with_an_unknown_type_or_without_a_name_fails_validation(body):
    with pytest.raises(pydantic.ValidationError):
        schemas.ModelHookRequest(**body)


def test_model_types_arrive_as_members():
    assert schemas.ModelHookRequest(type="claude", name="c").type is ModelType.CLAUDE
    assert schemas.ExecuteRequest(prompt="p", model_type="openai").model_type is ModelType.OPENAI


def test_metrics_response_without_values_serialises_as_five_nulls():
    reply = schemas.ConnectivityMetricsResponse(
        connection_type=None, latency=None, packet_loss=None, bandwidth=None, timestamp=None)
    assert json.loads(reply.model_dump_json()) == dict.fromkeys(
        ["connection_type", "latency", "packet_loss", "bandwidth", "timestamp"])


@pytest.mark.parametrize("response", [{"text": "hi"}, ["hi"], None])
def test_execute_response_takes_only_text_as_its_response(response):
    with pytest.raises(pydantic.ValidationError):
        schemas.ExecuteResponse(request_id="r", model_id="m", response=response)
