"""The `kavren` command: one click group to which the command groups attach."""

import importlib

import click

import kavren

# Command groups attach here as their modules become available.
_GROUPS = (
    ("kavren.cli.commands.sessions", "sessions"),
    ("kavren.cli.commands.models", "models"),
    ("kavren.cli.commands.agents", "agents"),
)


@click.group()
@click.version_option(kavren.__version__, prog_name="kavren")
def cli():
    """Route prompts between a local Ollama model and cloud models."""


def _attach_groups():
    for module_name, attribute in _GROUPS:
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as error:
            # A group not built yet is left out; a broken import inside one is not hidden.
            if error.name is None or not (module_name + ".").startswith(error.name + "."):
                raise
            continue
        cli.add_command(getattr(module, attribute))


def main():
    _attach_groups()
    cli()


if __name__ == "__main__":
    main()
