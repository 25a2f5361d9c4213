"""What every command of the command line shares: a ready client and the runner of its coroutine."""

# The three command modules import this at start-up, so every heavy import waits until a command
# runs.

_opened = []  # clients set up by the running command, shut down when it ends


async def setup_client():
    """A ready `KavrenClient` from the user's configuration.

    The models stored in config.yaml are hooked, and a resource monitor and a connectivity agent
    are attached. Nothing goes over the network meanwhile: a stored model was checked when it
    was first hooked, so it is built again without its start-up request, and the agents only
    measure when asked.
    """
    from kavren.agents.connectivity import ConnectivityAgent
    from kavren.agents.resource_monitor import ResourceMonitor
    from kavren.client import KavrenClient

    client = KavrenClient()
    _opened.append(client)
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

    # The same factory then serves a model that the command hooks anew.
    client.model_factory = factory = ModelFactory()
    for type_value, names in stored.items():
        model_type = ModelType(type_value)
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
            model = build(config)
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

    first = len(_opened)
    try:
        return await fn()
    finally:
        current = asyncio.current_task()
        for task in asyncio.all_tasks():
            if task is not current:
                task.cancel()
        clients = _opened[first:]
        del _opened[first:]
        for client in clients:
            await client.shutdown()
