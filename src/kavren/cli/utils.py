"""What every command of the command line shares: a ready client and the runner of its coroutine."""

import contextvars

# The three command modules import this at start-up, so every heavy import waits until a command
# runs.

# The clients set up by the command that is running, shut down when it ends; None outside one.
_clients = contextvars.ContextVar("kavren_cli_clients", default=None)


async def setup_client():
    """A ready `KavrenClient` from the user's configuration.

    The models stored in config.yaml are hooked, and a resource monitor and a connectivity agent
    are attached. Nothing goes over the network meanwhile: a stored model was checked when it
    was first hooked, so it is built again without its start-up request, and the agents only
    measure when asked. Within `handle_async_command` the client is shut down when the command
    ends; otherwise that is the caller's to do.
    """
    from kavren.agents.connectivity import ConnectivityAgent
    from kavren.agents.resource_monitor import ResourceMonitor
    from kavren.client import KavrenClient

    client = KavrenClient()
    opened = _clients.get()
    if opened is not None:
        opened.append(client)
    _hook_stored_models(client)
    client.hook_agent(ResourceMonitor())
    client.hook_agent(ConnectivityAgent())
    return client


def _hook_stored_models(client):
    stored = client.list_models()
    if not stored:
        return
    from kavren.models.base import ModelType
    from kavren.models.factory import ModelFactory

    path = client.config_manager.config_path
    # The same factory then serves a model that the command hooks anew.
    client.model_factory = factory = ModelFactory()
    for type_value, names in stored.items():
        try:
            model_type = ModelType(type_value)
        except ValueError:
            raise ValueError("%s: unknown model type '%s'" % (path, type_value)) from None
        build = factory.builders.get(model_type)
        if build is None:
            continue
        for name in names:
            config = {"type": model_type, "name": name}
            endpoint = client.get_model(type_value, name).get("endpoint")
            if endpoint:
                config["endpoint"] = endpoint
            api_key = client.config_manager.get_api_key(type_value, name)
            if api_key:
                config["api_key"] = api_key
            elif model_type is not ModelType.OLLAMA:
                raise ValueError("%s: model '%s:%s' has no provider key in %s"
                                 % (path, type_value, name, client.config_manager.credentials_path))
            try:
                model = build(config)
            except Exception as error:
                raise ValueError("%s: model '%s:%s' cannot be set up: %s"
                                 % (path, type_value, name, error)) from None
            client.models["%s:%s" % (type_value, name)] = model
            client.execution_manager.register_model(model)
            if model_type is ModelType.OLLAMA:
                client._has_local_model = True
            elif model_type in (ModelType.OPENAI, ModelType.CLAUDE):
                client._has_cloud_model = True


def handle_async_command(fn):
    """Run the command's coroutine function `fn` to completion on a new event loop.

    SystemExit (a command's exit status), interrupts and cancellation pass through. When the
    command ends, what it left running in the background (an agent's initialisation that never
    got its turn) is cancelled, and the clients that it set up are shut down before the loop
    closes.
    """
    import asyncio

    return asyncio.run(_run(fn))


async def _run(fn):
    import asyncio

    opened = []
    _clients.set(opened)  # the command's own task: its context ends with it
    try:
        return await fn()
    finally:
        current = asyncio.current_task()
        for task in asyncio.all_tasks():
            if task is not current:
                task.cancel()
        for client in opened:
            await client.shutdown()
