"""Creates ready models from model configurations.

A configuration is validated first (`ModelValidator`); one with errors is refused, each finding
logged. A model class, and the SDK or HTTP client it needs, is imported only when a model of its
type is created, so a client that hooks no model never loads aiohttp or anthropic.
"""

import logging

from kavren.models._redact import redact
from kavren.models.base import ModelType

__all__ = ["ModelFactory"]

logger = logging.getLogger(__name__)


def _ollama(config):
    from kavren.models.ollama import OllamaModel

    return OllamaModel(config["name"], endpoint=config.get("endpoint") or None)


def _openai(config):
    from kavren.models.openai import OpenAIModel

    return OpenAIModel(config["name"], config["api_key"])


def _claude(config):
    from kavren.models.claude import ClaudeModel

    max_tokens = config.get("max_tokens")
    if isinstance(max_tokens, bool) or not isinstance(max_tokens, int):
        max_tokens = None
    return ClaudeModel(config["name"], config["api_key"], max_tokens)


class ModelFactory:
    """Builds and initialises the model that a configuration describes.

    `builders` maps each model type to a function that builds an uninitialised model from the
    configuration; a type without a builder (`ModelType.CUSTOM`) cannot be created here.
    """

    def __init__(self):
        self.builders = {ModelType.OLLAMA: _ollama, ModelType.OPENAI: _openai,
                         ModelType.CLAUDE: _claude}

    async def create_model(self, config):
        """The ready model for `config`, or None (the reason logged) when there is none.

        `config` is a model configuration: "type" (a `ModelType` member or its value),
        "name", and optionally "endpoint", "api_key" and further entries.
        """
        if not isinstance(config, dict):
            raise TypeError("config must be a dictionary, not %s" % type(config).__name__)
        secret = config.get("api_key") if isinstance(config.get("api_key"), str) else None
        result = await self._validate(config)
        label = "%s:%s" % (result.model_type.value, result.model_name)
        for warning in result.warnings:
            logger.warning("Model configuration %s: %s", label, warning)
        if not result.is_valid:
            for error in result.errors:
                logger.error("Invalid model configuration %s: %s", label,
                             redact(error.message, secret))
            return None
        builder = self.builders.get(result.model_type)
        if builder is None:
            logger.error("No model class for model type %s", result.model_type.value)
            return None
        try:
            model = builder(config)
        except Exception as error:
            logger.error("Error creating model %s: %s", label, redact(str(error), secret))
            return None
        try:
            ready = await model.initialize()
        except Exception as error:
            logger.error("Error initializing model %s: %s", label, redact(str(error), secret))
            ready = False
        except BaseException:
            # Cancelled half way: the model is nobody's, so it must not keep its connections.
            await self._release(model, label, secret)
            raise
        if ready is not True:
            logger.error("Model %s did not become ready", label)
            await self._release(model, label, secret)
            return None
        logger.info("Created model: %s", label)
        return model

    @staticmethod
    async def _validate(config):
        from kavren.models.validation import ModelValidator

        validator = ModelValidator()
        try:
            return await validator.validate_model_config(config)
        finally:
            await validator.cleanup()

    @staticmethod
    async def _release(model, label, secret):
        try:
            await model.shutdown()
        except Exception as error:
            logger.error("Error shutting down model %s: %s", label, redact(str(error), secret))
