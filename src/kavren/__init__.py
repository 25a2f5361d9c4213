"""kavren: run prompts on a local Ollama model or on cloud models, routed by resource and
connectivity monitors."""

__version__ = "0.1.0"
