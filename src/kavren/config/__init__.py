"""Where the client keeps its hooked models: config.yaml and the provider keys beside it."""
