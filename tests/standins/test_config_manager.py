"""config.yaml and the credentials file: first runs, round trips, secrets, bad files, and
writes that are interrupted or interleaved."""

import os
import pickle
import stat

import pytest
import yaml

from kavren.config import manager as manager_module
from kavren.config.manager import ConfigError, ConfigManager
from kavren.models.base import ModelType

KEY = "sk-ant-config-4Hd9Qx2Lm7Wz-secret"
OTHER_KEY = "sk-openai-config-8Jp3Rt6Vn1Ys"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "conf" / "config.yaml")


@pytest.fixture
def config(path):
    return ConfigManager(path)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_first_run_reads_empty_and_creates_nothing(config, tmp_path):
    assert config.list_models() == {}
    assert config.get_model("ollama", "llama2") is None
    assert config.get_api_key("ollama", "llama2") is None
    assert config.load() == {"models": {}}
    assert not (tmp_path / "conf").exists()


def test_models_round_trip_and_keys_stay_apart(config, path):
    assert config.add_model("ollama", "llama2", endpoint="http://localhost:11434") == {
        "type": "ollama", "name": "llama2", "endpoint": "http://localhost:11434", "api_key": False}
    assert config.add_model(ModelType.CLAUDE, "claude-3-haiku-20240307", endpoint=None,
                            api_key=KEY) == {
        "type": "claude", "name": "claude-3-haiku-20240307", "api_key": True}
    assert config.list_models() == {"ollama": ["llama2"], "claude": ["claude-3-haiku-20240307"]}
    assert config.get_model("claude", "claude-3-haiku-20240307") == {
        "type": "claude", "name": "claude-3-haiku-20240307", "api_key": True}
    assert config.get_model(ModelType.OLLAMA, "llama2")["endpoint"] == "http://localhost:11434"
    assert config.get_api_key("claude", "claude-3-haiku-20240307") == KEY
    assert config.get_api_key("ollama", "llama2") is None
    with open(path) as stream:
        text = stream.read()
    assert KEY not in text
    assert yaml.safe_load(text)["models"]["claude"] == {"claude-3-haiku-20240307": {"api_key": True}}
    assert config.credentials_path == os.path.join(os.path.dirname(path), "config.credentials.yaml")
    assert mode(path) == 0o600 and mode(config.credentials_path) == 0o600
    assert mode(os.path.dirname(path)) == 0o700


def test_the_key_is_in_nothing_the_manager_shows(config, path):
    config.add_model("openai", "gpt-4", api_key=OTHER_KEY)
    shown = [config.list_models(), config.get_model("openai", "gpt-4"), config.load(),
             repr(config), open(path).read()]
    assert all(OTHER_KEY not in str(value) for value in shown)


@pytest.mark.parametrize("endpoint, api_key", [(None, None), ("", "")])
def test_empty_texts_mean_not_given(config, endpoint, api_key):
    assert config.add_model("ollama", "m", endpoint=endpoint, api_key=api_key) == {
        "type": "ollama", "name": "m", "api_key": False}
    assert not os.path.exists(config.credentials_path)


def test_adding_again_replaces_the_model_and_drops_an_old_key(config):
    config.add_model("openai", "gpt-4", endpoint="http://a", api_key=OTHER_KEY)
    config.add_model("openai", "gpt-4")
    assert config.get_model("openai", "gpt-4") == {"type": "openai", "name": "gpt-4",
                                                   "api_key": False}
    assert config.get_api_key("openai", "gpt-4") is None
    assert OTHER_KEY not in open(config.credentials_path).read()


def test_two_managers_writing_one_after_the_other_keep_both_models(path):
    first, second = ConfigManager(path), ConfigManager(path)
    first.add_model("ollama", "llama2")
    second.add_model("claude", "claude-3-haiku-20240307", api_key=KEY)
    first.add_model("openai", "gpt-4", api_key=OTHER_KEY)
    assert ConfigManager(path).list_models() == {
        "ollama": ["llama2"], "claude": ["claude-3-haiku-20240307"], "openai": ["gpt-4"]}
    assert first.get_api_key("claude", "claude-3-haiku-20240307") == KEY
    assert second.get_api_key("openai", "gpt-4") == OTHER_KEY


def test_other_settings_in_the_file_are_kept(config, path):
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as stream:
        stream.write("theme: dark\nmodels:\n  ollama:\n    llama2: {endpoint: 'http://x', "
                     "api_key: false, note: mine}\n")
    config.add_model("ollama", "mistral")
    document = yaml.safe_load(open(path))
    assert document["theme"] == "dark"
    assert document["models"]["ollama"]["llama2"]["note"] == "mine"


@pytest.mark.parametrize("fail_at", ["write", "fsync", "replace"])
def test_an_interrupted_write_leaves_the_previous_file(config, path, monkeypatch, fail_at):
    config.add_model("ollama", "llama2")
    before = open(path, "rb").read()
    boom = OSError("disk failed during " + fail_at)

    def fail(*args, **kwargs):
        raise boom

    if fail_at == "replace":
        monkeypatch.setattr(manager_module.os, "replace", fail)
    elif fail_at == "fsync":
        monkeypatch.setattr(manager_module.os, "fsync", fail)
    else:
        monkeypatch.setattr(manager_module, "_dump", lambda document: 42)  # write() refuses it
    with pytest.raises((OSError, TypeError)):
        config.add_model("ollama", "mistral")
    monkeypatch.undo()
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(os.path.dirname(path))) == ["config.yaml"]  # no temporary left
    assert config.list_models() == {"ollama": ["llama2"]}


BAD_CONFIGS = [
    ("truncated", "models:\n  ollama:\n    llama2: {endpoint: 'http://loc", "not valid YAML"),
    ("not yaml", "models: [unclosed\n\tfoo: : :", "not valid YAML"),
    ("binary", b"\xff\xfe\x00garbage", "not UTF-8 text"),
    ("a list", "- ollama\n- claude\n", "expected a mapping at the top level, found a list"),
    ("text", "just some words\n", "expected a mapping at the top level, found text"),
    ("models a list", "models: [llama2]\n", "'models' must be a mapping"),
    ("names a list", "models:\n  ollama: [llama2]\n", "models of type 'ollama' must be a mapping"),
    ("entry text", "models:\n  ollama:\n    llama2: yes please\n",
     "model 'ollama:llama2' must be a mapping"),
    ("key in clear", "models:\n  openai:\n    gpt-4: {api_key: %s}\n" % OTHER_KEY,
     "'api_key' must be true or false"),
    ("endpoint number", "models:\n  ollama:\n    llama2: {endpoint: 11434}\n",
     "'endpoint' must be text"),
]


@pytest.mark.parametrize("content, problem", [c[1:] for c in BAD_CONFIGS],
                         ids=[c[0] for c in BAD_CONFIGS])
def test_a_bad_config_file_is_named_and_never_overwritten(config, path, content, problem):
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as stream:
        stream.write(content if isinstance(content, bytes) else content.encode())
    for operation in (config.list_models, lambda: config.get_model("ollama", "llama2"),
                      lambda: config.add_model("ollama", "mistral", api_key="k-123")):
        with pytest.raises(ValueError) as caught:
            operation()
        assert isinstance(caught.value, ConfigError)
        assert str(caught.value).startswith(path + ": ") and problem in str(caught.value)
        assert OTHER_KEY not in str(caught.value)
        copied = pickle.loads(pickle.dumps(caught.value))
        assert (copied.path, str(copied)) == (path, str(caught.value))
    written = open(path, "rb").read()
    assert written == (content if isinstance(content, bytes) else content.encode())
    assert not os.path.exists(config.credentials_path)


@pytest.mark.parametrize("content, problem", [
    ("sk-ant-half-written-key: [", "not valid YAML"),
    ("- %s\n" % KEY, "expected a mapping of model identifiers to keys"),
    ("'openai:gpt-4': [%s]\n" % KEY, "every entry must map a model identifier to a key text"),
])
def test_a_bad_credentials_file_stops_the_change_and_shows_no_secret(config, path, content,
                                                                     problem):
    config.add_model("ollama", "llama2")
    before = open(path, "rb").read()
    with open(config.credentials_path, "w") as stream:
        stream.write(content)
    with pytest.raises(ConfigError) as caught:
        config.add_model("openai", "gpt-4", api_key=OTHER_KEY)
    message = str(caught.value)
    assert message.startswith(config.credentials_path + ": ") and problem in message
    assert KEY not in message and "sk-ant-half" not in message
    assert open(path, "rb").read() == before
    assert open(config.credentials_path).read() == content


@pytest.mark.parametrize("content", ["", "# nothing yet\n", "models:\n", "models:\n  ollama:\n"])
def test_an_empty_document_is_an_empty_configuration(config, path, content):
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as stream:
        stream.write(content)
    assert config.list_models() in ({}, {"ollama": []})
    config.add_model("ollama", "llama2")
    assert config.list_models() == {"ollama": ["llama2"]}


def test_an_unreadable_file_raises_its_own_os_error(config, path):
    os.makedirs(path)  # a folder where the file should be cannot be read as one
    with pytest.raises(IsADirectoryError) as caught:
        config.list_models()
    assert path in str(caught.value)


def test_an_empty_path_reads_as_a_first_run_and_refuses_to_write():
    config = ConfigManager("")
    assert config.list_models() == {}
    with pytest.raises(ValueError, match="configuration path is empty"):
        config.add_model("ollama", "llama2")


@pytest.mark.parametrize("args", [(1, "x"), ("ollama", None), ("ollama", "x", 5)])
def test_wrong_argument_types(config, args):
    with pytest.raises(TypeError):
        config.add_model(*args)
