"""What the API tests share besides fixtures: the route table, a POST helper, and kavren's
server run in a child interpreter.

The tests import these from here, never from conftest: "conftest" names whichever folder's
conftest.py was imported first, which depends on the folders a run names and their order.
"""

import sys


# The route table: method, path, handler name, description, in registration order.
ROUTES = [
    ("get", "/health", "health_check", "Health check endpoint"),
    ("post", "/models/hook", "hook_model", "Hook a new AI model to the Kavren client"),
    ("post", "/agents/resource-monitor", "attach_resource_monitor",
     "Attach a resource monitor with optional custom thresholds"),
    ("post", "/agents/connectivity-monitor", "attach_connectivity_monitor",
     "Attach a connectivity monitor with optional custom configuration"),
    ("get", "/connectivity/metrics", "get_connectivity_metrics", "Retrieve current connectivity metrics"),
    ("post", "/sessions/start", "start_chat_session", "Start a new chat session"),
    ("get", "/sessions", "list_sessions", "List recent chat sessions"),
    ("post", "/execute", "execute_prompt", "Execute an AI prompt with flexible routing"),
]


def post(http, path, body=None):
    """POST `body` as JSON, or with no body at all when it is None."""
    return http.post(path) if body is None else http.post(path, json=body)


class Served:
    """kavren's server in a child interpreter on 127.0.0.1, with the fake client in place."""

    def __init__(self, port, process):
        self.port = port
        self.process = process
        self.url = "http://127.0.0.1:%d" % port
        self.output = []  # the child's lines, kept by a reader thread

    def wait_for(self, text, timeout=30):
        import time

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.output):
                return True
            if self.process.poll() is not None:
                return False
            self._seen.wait(0.1)
            self._seen.clear()
        return False


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(*command):
    """`python <command> --port <free port>`; by default the server with the fake client."""
    import os
    import subprocess
    import threading

    command = command or (os.path.join(os.path.dirname(__file__), "fake_client.py"),)
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, *command, "--port", str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    served = Served(port, process)
    served._seen = threading.Event()

    def read():
        for line in process.stdout:
            served.output.append(line.rstrip("\n"))
            served._seen.set()
        served._seen.set()

    threading.Thread(target=read, daemon=True).start()
    if not served.wait_for("Uvicorn running on"):
        process.kill()
        raise RuntimeError("the server did not start:\n" + "\n".join(served.output))
    # One answered request: uvicorn is past its start-up, where a Ctrl-C would skip the shutdown.
    import httpx

    httpx.get(served.url + "/health", timeout=10).raise_for_status()
    return served


def stop_server(served):
    import signal
    import subprocess

    if served.process.poll() is None:
        served.process.send_signal(signal.SIGINT)
        try:
            served.process.wait(30)
        except subprocess.TimeoutExpired:
            served.process.kill()
            served.process.wait()
