"""The public surface as a typed program sees it: CI checks this file with `mypy --strict`
against the stubs beside the compiled modules. It also runs, offline:

    python examples/typed_usage.py
"""

import asyncio
from typing import Any, Dict, List

from kavren.agents.resource_monitor.darwin.metal import MetalGPUMonitor
from kavren.agents.resource_monitor.policies import (
    ExecutionTarget,
    PolicyResult,
    ResourcePolicy,
    ResourceState,
)
from kavren.api.routes import KavrenAPIManager, router
from kavren.api.schemas import ExecuteRequest, ExecuteResponse, ResourceMonitorConfig
from kavren.cli.commands.models import print_table
from kavren.core.execution import ExecutionManager
from kavren.models.base import ModelType
from kavren.models.claude import ClaudeModel
from kavren.models.validation import ModelValidator, ValidationErrorType, ValidationResult
from kavren.models.vantry import SUPPORTED_CLAUDE_MODELS, get_vantry, is_model_supported


def classify(cpu: float, ram: float) -> PolicyResult:
    policy = ResourcePolicy(cpu_threshold=75.0, critical_cpu=92.5)
    metrics: Dict[str, Any] = {"cpu": {"usage_percent": cpu, "load_average": {"5min": 1.0}},
                               "memory": {"ram": {"usage_percent": ram}}, "gpu": {"available": False}}
    result: PolicyResult = policy.evaluate(metrics)
    return result


def catalogue_rows() -> List[List[str]]:
    claude: List[Dict[str, str]] = get_vantry("claude")
    assert len(claude) == len(SUPPORTED_CLAUDE_MODELS)
    return [[row["name"], row["context_window"]] for row in claude if is_model_supported("claude", row["name"])]


async def check_configuration() -> ValidationResult:
    validator = ModelValidator()
    try:
        found: ValidationResult = await validator.validate_model_config(
            {"type": ModelType.CLAUDE, "name": "claude-3-opus-20240229", "api_key": "not-a-key"})
    finally:
        await validator.cleanup()
    return found


def main() -> None:
    result = classify(cpu=95.0, ram=40.0)
    assert result.state is ResourceState.CRITICAL and result.target is ExecutionTarget.CLOUD
    print_table("Claude models", ["Name", "Context window"], catalogue_rows())
    found = asyncio.run(check_configuration())
    kinds = [error.error_type for error in found.errors]
    print("valid:", found.is_valid, "errors:", [kind.value for kind in kinds])
    assert ValidationErrorType.AUTHENTICATION_ERROR in kinds

    request = ExecuteRequest(prompt="Summarise this paragraph", model_type=ModelType.OLLAMA)
    reply = ExecuteResponse(request_id="r-1", model_id="ollama:llama3", response="...", agents_check=None)
    thresholds = ResourceMonitorConfig(cpu_threshold=70.0)
    print(request.prompt, reply.model_id, thresholds.cpu_threshold, len(router.routes))

    manager = ExecutionManager()
    print(manager.models, type(KavrenAPIManager).__name__, ClaudeModel.__name__, MetalGPUMonitor.__name__)


if __name__ == "__main__":
    main()
