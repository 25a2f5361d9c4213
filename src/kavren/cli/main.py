"""The `kavren` command: one click group to which the command groups attach."""

import importlib
import sys

import click

import kavren

# Each group's module is imported when the command line names it (or help lists the groups), so
# a command pays only for its own group.
_GROUPS = {
    "agents": ("kavren.cli.commands.agents", "agents_group"),
    "models": ("kavren.cli.commands.models", "models_group"),
    "sessions": ("kavren.cli.commands.sessions", "sessions_group"),
}

INTERRUPTED = 130  # the shell's status for a command ended by SIGINT


class _Interrupted(BaseException):
    """Ctrl-C inside a command, carried past click, which would turn it into "Aborted!"."""


class _Groups(click.Group):
    def list_commands(self, ctx):
        return sorted(set(super().list_commands(ctx)) | set(_GROUPS))

    def get_command(self, ctx, name):
        command = super().get_command(ctx, name)
        if command is None and name in _GROUPS:
            module_name, attribute = _GROUPS[name]
            command = getattr(importlib.import_module(module_name), attribute)
            self.add_command(command, name)
        return command

    def invoke(self, ctx):
        try:
            return super().invoke(ctx)
        except KeyboardInterrupt:
            raise _Interrupted from None


@click.group("kavren", cls=_Groups)
@click.version_option(kavren.__version__, prog_name="kavren")
def cli():
    """Route prompts between a local Ollama model and cloud models."""


def main(args=None):
    """Run the command line; ends the process with the command's exit status."""
    try:
        status = cli.main(args=args, prog_name="kavren", standalone_mode=False)
    except _Interrupted:
        _interrupted()
    except click.Abort as abort:
        # click answers Ctrl-C at its own prompts with Abort, as it does a declined confirmation.
        if isinstance(abort.__context__, KeyboardInterrupt):
            _interrupted()
        click.echo("Aborted!", err=True)
        sys.exit(1)
    except click.ClickException as error:
        error.show()
        sys.exit(error.exit_code)
    sys.exit(status if isinstance(status, int) else 0)


def _interrupted():
    click.echo("Interrupted.", err=True)
    sys.exit(INTERRUPTED)


if __name__ == "__main__":
    main()
