"""A public client double for the API's tests: it records every call the routes make.

Each operation answers from an attribute a test may change (`hook_model_result`, `metrics`,
`execute_result`, ...); an entry of `errors` keyed by the operation's name makes that
operation raise the given error instead. `shutdown` is recorded too, since the server shuts
the shared client down when it stops.

`serve(port)` runs kavren's server with this client in place of the real one; the server tests
start it in a child interpreter (`python fake_client.py PORT`).
"""

import sys

__all__ = ["FakeClient", "FakeSessionManager", "serve"]


class FakeSessionManager:
    def __init__(self, client):
        self.client = client

    def list_sessions(self, *args, **kwargs):
        self.client.record("list_sessions", args, kwargs)
        return self.client.sessions


class FakeClient:
    created = 0  # constructor calls, over all instances

    def __init__(self):
        type(self).created += 1
        self.calls = []
        self.errors = {}
        self.hook_model_result = True
        self.hook_agent_result = True
        self.metrics = {
            "connection_type": "wifi",
            "latency": 12.5,
            "packet_loss": 0.0,
            "bandwidth": 50.0,
            "timestamp": 1700000000.0,
        }
        self.session_id = "session-1"
        self.sessions = [{"id": "session-1", "title": "First", "message_count": 0}]
        self.execute_result = {"request_id": "req-1", "model_id": "ollama:llama3", "response": "hello"}
        self.session_manager = FakeSessionManager(self)
        self.agents = []
        self.shut_down = False

    def record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        error = self.errors.get(name)
        if error is not None:
            raise error

    def calls_of(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    async def hook_model(self, *args, **kwargs):
        self.record("hook_model", args, kwargs)
        return self.hook_model_result

    def hook_agent(self, *args, **kwargs):
        self.record("hook_agent", args, kwargs)
        self.agents.append(args[0])
        return self.hook_agent_result

    async def get_connectivity_metrics(self, *args, **kwargs):
        self.record("get_connectivity_metrics", args, kwargs)
        return self.metrics

    async def start_chat(self, *args, **kwargs):
        self.record("start_chat", args, kwargs)
        return self.session_id

    async def execute(self, *args, **kwargs):
        self.record("execute", args, kwargs)
        return self.execute_result

    async def shutdown(self):
        self.record("shutdown", (), {})
        self.shut_down = True
        print("fake client shut down", flush=True)


def serve(argv):
    from kavren.api import routes
    from kavren import server

    routes.KavrenClient = FakeClient
    return server.main(argv)


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1:]))
