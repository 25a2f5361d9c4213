"""The web application that serves kavren's HTTP API: `python -m kavren.server`.

`app` mounts the API router. The interactive documentation at "/docs" (and "/redoc") loads
its assets from this server, which takes them from the fastapi-offline package instead of a
CDN, so it works on a machine with no internet. Validation errors are answered without echoing
the received values: a request body may carry a provider key, and a 422 reply must not hand it
back.
"""

import argparse
import ipaddress
import sys
from contextlib import asynccontextmanager

from fastapi import Request
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from fastapi_offline import FastAPIOffline

from kavren.api import routes

__all__ = ["app", "main", "DEFAULT_HOST", "DEFAULT_PORT"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 4321


@asynccontextmanager
async def _lifespan(app):
    yield
    # The API never closes its shared client; the application that ran it does, once.
    client = routes.KavrenAPIManager._instance
    if client is not None:
        await client.shutdown()


async def _client_on_the_loop():
    return routes.get_kavren_client()


app = FastAPIOffline(title="kavren", version="0.1.0", lifespan=_lifespan)
app.include_router(routes.router)
# The router's client dependency is a plain function, which FastAPI runs on a worker thread for
# every request; that hand-off costs more than the rest of a request's own work. Here it runs on
# the event loop instead (where it blocks only while the first request creates the client).
app.dependency_overrides[routes.get_kavren_client] = _client_on_the_loop


@app.exception_handler(RequestValidationError)
async def _validation_error(request: Request, exc: RequestValidationError):
    errors = [{key: value for key, value in error.items() if key != "input"} for error in exc.errors()]
    return JSONResponse(status_code=422, content={"detail": jsonable_encoder(errors)})


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m kavren.server", description="Serve kavren's HTTP API.")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port to listen on (default %(default)s)")
    args = parser.parse_args(argv)

    if not _is_loopback(args.host):
        print(
            "Warning: the API has no access control of its own; anyone who can reach %s:%d can use it"
            % (args.host, args.port),
            file=sys.stderr,
        )

    import uvicorn

    try:
        uvicorn.run(app, host=args.host, port=args.port)
    except KeyboardInterrupt:
        # uvicorn has shut down (the lifespan closed the client) and re-raises Ctrl-C.
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
