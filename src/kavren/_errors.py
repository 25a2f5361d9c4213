"""The error of a file that kavren keeps (config.yaml, its credentials, the sessions database)."""

__all__ = ["StoredFileError"]


class StoredFileError(ValueError):
    """A kept file that exists but cannot be used as it is; the text names the file first."""

    def __init__(self, path, problem):
        super().__init__("%s: %s" % (path, problem))
        self.path = path
        self.problem = problem

    def __reduce__(self):
        # Rebuilt from its two parts, so a copy or an error sent to another process keeps them.
        return type(self), (self.path, self.problem)
