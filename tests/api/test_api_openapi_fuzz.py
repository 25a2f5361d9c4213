"""Schemathesis drives every documented operation with generated requests, valid and invalid: with
a client whose operations succeed, no reply breaks the published schema and none is a server error."""

import pytest
import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis.checks import not_a_server_error
from schemathesis.specs.openapi.checks import content_type_conformance, response_schema_conformance

from kavren import server

schema = schemathesis.openapi.from_asgi("/openapi.json", server.app)


@pytest.fixture(autouse=True)
def _succeeding(fresh_manager, built):
    """The fake client's operations succeed, and so do the agents' constructors (the real ones
    refuse some settings, such as an empty endpoint list, which the routes answer with 500)."""


@schema.parametrize()
@settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))
def test_generated_requests_get_replies_that_keep_to_the_schema(case):
    # The routes are registered with their path alone, so the document lists 200 and 422 only and
    # the framework's own 400 for an undecodable body is not in it; and pydantic's standard
    # conversions (false as 0.0, "5" as 5) accept some values the JSON schema would not.
    case.call_and_validate(checks=[not_a_server_error, response_schema_conformance, content_type_conformance])
