"""The model type enumeration and the base class that every model adapter derives from.

The execution core, the client foundation and the API only ever touch a model through
`model_type`, `model_name` and the four operations declared here, so this is the whole
contract a concrete model has to honour.
"""

import enum

__all__ = ["ModelType", "BaseModel"]


class ModelType(enum.Enum):
    """The kind of model: a local Ollama model or a cloud provider's."""

    # A plain enumeration on purpose: a member is not equal to its text, so code that builds
    # identifiers or compares with text has to go through `.value`. `ModelType("openai")`
    # turns a configuration text into its member and raises ValueError for anything else.

    OLLAMA = "ollama"
    OPENAI = "openai"
    CLAUDE = "claude"
    CUSTOM = "custom"


class BaseModel:
    """Base of every model adapter.

    It holds the identity of the model (type and name) and its readiness; talking to a
    provider is the adapter's job, so the answering operations raise NotImplementedError
    here instead of pretending to answer.
    """

    def __init__(self, model_type, model_name):
        # Accepting the value text as well keeps configurations read from files usable,
        # while anything that is neither fails here rather than as a broken identifier later.
        self.model_type = ModelType(model_type)
        self.model_name = model_name
        self.is_ready = False

    async def initialize(self):
        """Make the model ready to answer; True when it became ready."""
        raise NotImplementedError("%s does not implement initialize()" % type(self).__name__)

    async def generate(self, prompt, **parameters):
        """Answer one prompt; the result is handed to the caller unchanged."""
        raise NotImplementedError("%s does not implement generate()" % type(self).__name__)

    def generate_streaming(self, prompt, **parameters):
        """Return an asynchronous iterator of text chunks for one prompt.

        A plain call: the caller gets the iterator at once and consumes it later. The base
        raises at the call itself, so a missing implementation is reported where the stream
        is requested and not as an iterator that only fails when someone reads it.
        """
        raise NotImplementedError(
            "%s does not implement generate_streaming()" % type(self).__name__
        )

    async def shutdown(self):
        """Stop answering. Adapters that hold connections release them and call this."""
        self.is_ready = False
