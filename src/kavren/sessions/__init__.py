"""Chat sessions kept in SQLite."""
