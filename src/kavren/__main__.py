"""`python -m kavren`: the `kavren` command."""

from kavren.cli.main import main

if __name__ == "__main__":
    main()
