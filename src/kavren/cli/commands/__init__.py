"""The command groups of the `kavren` command line."""
