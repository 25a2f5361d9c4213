"""The HTTP API: the request and response schemas and the router that a web application mounts."""
