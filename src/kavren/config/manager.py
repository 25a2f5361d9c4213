"""The client's configuration file, config.yaml, and the provider keys kept beside it.

config.yaml lists the hooked models by type and name:

    models:
      ollama:
        llama2: {endpoint: "http://localhost:11434", api_key: false}
      claude:
        claude-3-haiku-20240307: {api_key: true}

A provider key is a secret, so config.yaml only says whether one is stored ("api_key" is true
or false). The keys themselves live in a credentials file in the same folder (for config.yaml
that is config.credentials.yaml), readable by the owner only, keyed by model identifier.

Every operation reads the files afresh and every change is written whole and atomically (a
temporary file in the same folder, flushed and synced, then renamed over the old one). So two
managers, or two processes, that add models one after the other each see and keep the other's
models, and a write that fails half way leaves the previous file as it was. A missing file is a
first run: an empty configuration, created when first written. A file that cannot be read as
what it should be raises `ConfigError` (a ValueError) naming the file and the fault, and is
never overwritten.
"""

import os

# PyYAML and tempfile are imported when a file is read or written: a first run, which has no
# file, and a command that only checks for one, need neither.

from kavren._errors import StoredFileError

__all__ = ["ConfigManager", "ConfigError"]

_MODELS = "models"
_API_KEY = "api_key"
_ENDPOINT = "endpoint"


class ConfigError(StoredFileError):
    """A configuration or credentials file that exists but cannot be used as it is."""


def _type_text(model_type):
    """The stored text of a model type: a `ModelType` member's value, or the text itself."""
    value = getattr(model_type, "value", model_type)
    if not isinstance(value, str):
        raise TypeError("model type must be a ModelType member or text, not %s"
                        % type(model_type).__name__)
    return value


def _optional_text(name, value):
    """None for nothing or the empty text (both mean "not given"), else the text itself."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be text or None, not %s" % (name, type(value).__name__))
    return value or None


def _credentials_path(config_path):
    if not config_path:
        return config_path
    root, _ = os.path.splitext(config_path)
    return root + ".credentials.yaml"


def _yaml_problem(error):
    """Where and what the YAML fault is, without the snippet of the file that PyYAML quotes
    (the credentials file holds secrets, so none of its text may reach an error message)."""
    problem = getattr(error, "problem", None) or type(error).__name__
    context = getattr(error, "context", None)
    text = "%s %s" % (context, problem) if context else problem
    mark = getattr(error, "problem_mark", None)
    if mark is not None:
        text += " at line %d, column %d" % (mark.line + 1, mark.column + 1)
    return text


def _read_yaml(path):
    """The parsed document, or None when the file does not exist or holds no document.

    An unreadable file raises its own OSError; a file that is not YAML raises ConfigError.
    """
    if not path:
        return None
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ConfigError(path, "not UTF-8 text (byte %d)" % error.start) from None
    import yaml

    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as error:
        raise ConfigError(path, "not valid YAML: " + _yaml_problem(error)) from None


def _write_atomic(path, text):
    """Replace `path` by a file holding `text`, readable and writable by the owner only.

    The old file stays untouched until the new content is on disk; if anything fails before
    the rename, the temporary file is removed and the old file is all there is.
    """
    if not path:
        raise ValueError("configuration path is empty")
    folder = os.path.dirname(path) or os.curdir
    os.makedirs(folder, mode=0o700, exist_ok=True)
    import tempfile

    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".",
                                     suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as stream:
            os.fchmod(stream.fileno(), 0o600)
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    # The rename itself is durable only once the folder's entry is on disk.
    try:
        dir_fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def _dump(document):
    import yaml

    return yaml.safe_dump(document, default_flow_style=False, sort_keys=False,
                          allow_unicode=True)


class ConfigManager:
    """Reads and writes the hooked models of config.yaml at `config_path`.

    Construction touches no file; each operation reads the files when it runs.
    """

    def __init__(self, config_path):
        path = os.fspath(config_path)
        if not isinstance(path, str):
            raise TypeError("config_path must be text, not %s" % type(config_path).__name__)
        self.config_path = path
        self.credentials_path = _credentials_path(path)

    def __repr__(self):
        return "ConfigManager(%r)" % self.config_path

    # Reading

    def load(self):
        """The whole configuration as a new dictionary; {"models": {}} on a first run."""
        document = _read_yaml(self.config_path)
        if document is None:
            return {_MODELS: {}}
        path = self.config_path
        if not isinstance(document, dict):
            raise ConfigError(path, "expected a mapping at the top level, found %s"
                              % _kind(document))
        models = document.setdefault(_MODELS, {})
        if models is None:
            models = document[_MODELS] = {}
        if not isinstance(models, dict):
            raise ConfigError(path, "'models' must be a mapping of model types, found %s"
                              % _kind(models))
        for type_value, names in models.items():
            if not isinstance(type_value, str):
                raise ConfigError(path, "model type %r must be text" % (type_value,))
            if names is None:
                names = models[type_value] = {}
            if not isinstance(names, dict):
                raise ConfigError(path, "models of type '%s' must be a mapping of model names, "
                                  "found %s" % (type_value, _kind(names)))
            for name, entry in names.items():
                where = "model '%s:%s'" % (type_value, name)
                if not isinstance(name, str):
                    raise ConfigError(path, "model name %r of type '%s' must be text"
                                      % (name, type_value))
                if entry is None:
                    entry = names[name] = {}
                if not isinstance(entry, dict):
                    raise ConfigError(path, "%s must be a mapping, found %s" % (where, _kind(entry)))
                endpoint = entry.get(_ENDPOINT)
                if endpoint is not None and not isinstance(endpoint, str):
                    raise ConfigError(path, "%s: 'endpoint' must be text, found %s"
                                      % (where, _kind(endpoint)))
                # Never echo the value: a key pasted here by hand must not reach an error text.
                if not isinstance(entry.get(_API_KEY, False), bool):
                    raise ConfigError(path, "%s: 'api_key' must be true or false (keys are kept "
                                      "in %s)" % (where, self.credentials_path))
        return document

    def list_models(self):
        """{model type text: [model names]} in stored order; {} when none is configured."""
        return {type_value: list(names) for type_value, names in self.load()[_MODELS].items()}

    def get_model(self, model_type, model_name):
        """The stored configuration of one model, or None when it is not configured.

        The result holds "type" and "name", "endpoint" only when one is stored, and "api_key"
        as true or false: whether a provider key is stored, never the key.
        """
        type_value = _type_text(model_type)
        entry = self.load()[_MODELS].get(type_value, {}).get(model_name)
        if entry is None:
            return None
        return _public(type_value, model_name, entry)

    def get_api_key(self, model_type, model_name):
        """The stored provider key of one model, or None.

        Only for handing the key to the model that needs it: it is never shown or logged.
        """
        return self._load_credentials().get("%s:%s" % (_type_text(model_type), model_name))

    def _load_credentials(self):
        document = _read_yaml(self.credentials_path)
        if document is None:
            return {}
        path = self.credentials_path
        if not isinstance(document, dict):
            raise ConfigError(path, "expected a mapping of model identifiers to keys, found %s"
                              % _kind(document))
        for model_id, key in document.items():
            if not isinstance(model_id, str) or not isinstance(key, str):
                raise ConfigError(path, "every entry must map a model identifier to a key text")
        return document

    # Writing

    def add_model(self, model_type, model_name, endpoint=None, api_key=None):
        """Store a hooked model (replacing an earlier one of the same type and name).

        The key, when given, goes to the credentials file; a model stored again without a key
        loses the old one. Returns what `get_model` returns for it.
        """
        type_value = _type_text(model_type)
        if not isinstance(model_name, str):
            raise TypeError("model name must be text, not %s" % type(model_name).__name__)
        endpoint = _optional_text("endpoint", endpoint)
        api_key = _optional_text("api_key", api_key)
        # Both files are read (and so checked) before either is written: a broken one stops
        # the change before anything was replaced.
        document = self.load()
        credentials = self._load_credentials()
        model_id = "%s:%s" % (type_value, model_name)
        if api_key is not None and credentials.get(model_id) != api_key:
            credentials[model_id] = api_key
            self._write_credentials(credentials)
        elif api_key is None and model_id in credentials:
            del credentials[model_id]
            self._write_credentials(credentials)
        entry = {}
        if endpoint is not None:
            entry[_ENDPOINT] = endpoint
        entry[_API_KEY] = api_key is not None
        models = document[_MODELS]
        names = models.setdefault(type_value, {})
        names[model_name] = entry
        _write_atomic(self.config_path, _dump(document))
        return _public(type_value, model_name, entry)

    def _write_credentials(self, credentials):
        _write_atomic(self.credentials_path, _dump(credentials))


def _public(type_value, model_name, entry):
    result = {"type": type_value, "name": model_name}
    if _ENDPOINT in entry:
        result[_ENDPOINT] = entry[_ENDPOINT]
    result[_API_KEY] = bool(entry.get(_API_KEY, False))
    return result


def _kind(value):
    if isinstance(value, list):
        return "a list"
    if isinstance(value, str):
        return "text"
    return "a value of type %s" % type(value).__name__
