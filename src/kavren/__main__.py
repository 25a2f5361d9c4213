"""`python -m kavren`: the `kavren` command."""

from kavren.cli.main import main

main()
