"""Constructing the client foundation: attributes, the configuration file rule, the managers in
their order, the update check on its daemon thread, and the failure path."""

import os
import threading

import pytest

import kavren
from doubles import recording

ATTRIBUTES = [
    "host", "port", "config_manager", "session_manager", "models", "agents", "execution_manager",
    "_has_local_model", "_has_cloud_model", "_has_resource_monitor", "_has_connectivity_monitor",
    "current_session_id", "is_connected",
]


@pytest.fixture
def calls():
    return []


@pytest.fixture
def managers(fundor, monkeypatch, calls):
    """Recording managers in the module's namespace: each construction lands in `calls`."""
    for name in ("ConfigManager", "SessionManager", "ExecutionManager"):
        monkeypatch.setattr(fundor, name, recording(calls, name))
    return calls


def test_defaults_locate_config_yaml_in_the_home_folder(fundor, managers, home):
    client = fundor.KavrenFundor()
    assert list(vars(client)) == ATTRIBUTES
    assert (client.host, client.port) == ("localhost", 4321)
    assert (home / ".kavren").is_dir()
    assert managers == [
        ("ConfigManager", (os.path.join(str(home), ".kavren", "config.yaml"),)),
        ("SessionManager", ()),
        ("ExecutionManager", ()),
    ]
    assert client.models == {} and client.agents == {}
    assert [getattr(client, flag) for flag in ATTRIBUTES[7:11]] == [False] * 4
    assert client.current_session_id is None and client.is_connected is False
    assert not hasattr(client, "model_factory")


def test_a_second_construction_finds_the_folder(fundor, managers, home):
    fundor.KavrenFundor()
    (home / ".kavren" / "kept").write_text("x")
    fundor.KavrenFundor()
    assert (home / ".kavren" / "kept").read_text() == "x"


def test_the_home_folder_is_created_with_its_parents(fundor, managers, home, monkeypatch):
    deep = home / "not" / "yet"
    monkeypatch.setenv("HOME", str(deep))
    fundor.KavrenFundor()
    assert (deep / ".kavren").is_dir()


@pytest.mark.parametrize("given", ["missing/folder/config.yaml", "", "~/config.yaml"])
def test_a_given_path_is_used_unchanged_and_creates_nothing(fundor, managers, home, tmp_path, given):
    path = str(tmp_path / given) if given.startswith("missing") else given
    client = fundor.KavrenFundor(config_path=path)
    assert managers[0] == ("ConfigManager", (path,))
    assert not (tmp_path / "missing").exists()
    assert not (home / ".kavren").exists()
    assert client.config_manager.args == (path,)


@pytest.mark.parametrize("kwargs, argument, expected, got", [
    ({"host": None}, "host", "str", "NoneType"),
    ({"host": 127}, "host", "str", "int"),
    ({"port": True}, "port", "int", "bool"),
    ({"port": 4321.0}, "port", "int", "float"),
    ({"port": "4321"}, "port", "int", "str"),
    ({"config_path": 3}, "config_path", "str", "int"),
])
def test_wrong_argument_types_fail_before_any_step(fundor, managers, home, log, kwargs, argument, expected, got):
    with pytest.raises(TypeError) as caught:
        fundor.KavrenFundor(**kwargs)
    assert str(caught.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (argument, expected, got)
    assert managers == [] and log.records() == []
    assert not (home / ".kavren").exists()


@pytest.mark.parametrize("port", [0, -1, 70000])
def test_any_whole_number_is_a_port(fundor, managers, port):
    assert fundor.KavrenFundor("example.invalid", port).port == port


def test_arguments_bind_by_position_and_keyword(fundor, managers):
    client = fundor.KavrenFundor("0.0.0.0", 8080, "conf.yaml")
    assert (client.host, client.port, client.config_manager.args) == ("0.0.0.0", 8080, ("conf.yaml",))
    client = fundor.KavrenFundor(port=1, config_path="c.yaml", host="h")
    assert (client.host, client.port) == ("h", 1)


@pytest.mark.parametrize("failing", ["ConfigManager", "SessionManager", "ExecutionManager"])
def test_a_failing_manager_is_logged_and_raised_unchanged(fundor, monkeypatch, calls, log, failing):
    error = OSError(13, "Permission denied")
    for name in ("ConfigManager", "SessionManager", "ExecutionManager"):
        monkeypatch.setattr(fundor, name, recording(calls, name, fail=error if name == failing else None))
    with pytest.raises(OSError) as caught:
        fundor.KavrenFundor(config_path="c.yaml")
    assert caught.value is error
    assert log.records() == [("ERROR", "Error initializing Kavren client: [Errno 13] Permission denied")]
    # nothing after the failing manager was created
    assert [label for label, _ in calls] == ["ConfigManager", "SessionManager", "ExecutionManager"][
        : ["ConfigManager", "SessionManager", "ExecutionManager"].index(failing) + 1]


def test_a_folder_that_cannot_be_made_is_logged_and_raised(fundor, managers, home, log):
    (home / ".kavren").write_text("a file where the folder should be")
    with pytest.raises(FileExistsError):
        fundor.KavrenFundor()
    assert len(log.records()) == 1
    level, message = log.records()[0]
    assert level == "ERROR" and message.startswith("Error initializing Kavren client: ")
    assert managers == []


def test_an_interruption_passes_without_a_record(fundor, monkeypatch, calls, log):
    monkeypatch.setattr(fundor, "ConfigManager", recording(calls, "ConfigManager", fail=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        fundor.KavrenFundor(config_path="c.yaml")
    assert log.records() == []


def test_the_update_check_runs_on_a_daemon_thread(fundor, managers, monkeypatch):
    seen = {}
    ran = threading.Event()

    def check():
        seen["daemon"] = threading.current_thread().daemon
        seen["main"] = threading.current_thread() is threading.main_thread()
        seen["args"] = ()
        ran.set()

    monkeypatch.setattr(kavren, "check_for_updates", check)
    fundor.KavrenFundor()
    assert ran.wait(10)
    assert seen == {"daemon": True, "main": False, "args": ()}


def test_a_failing_update_check_never_reaches_the_client(fundor, managers, monkeypatch, log):
    threads = []
    ran = threading.Event()

    def check():
        threads.append(threading.current_thread())
        ran.set()
        raise RuntimeError("feed down")

    monkeypatch.setattr(kavren, "check_for_updates", check)
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    client = fundor.KavrenFundor()
    assert ran.wait(10)
    threads[0].join(10)
    assert client.is_connected is False
    assert log.records() == []


def test_an_update_check_that_cannot_be_imported_is_ignored(fundor, managers, monkeypatch, log):
    monkeypatch.delattr(kavren, "check_for_updates")
    client = fundor.KavrenFundor()
    assert client.execution_manager is not None
    assert log.records() == []


def test_a_thread_that_cannot_start_is_ignored(fundor, managers, monkeypatch, log):
    class Refusing:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", Refusing)
    fundor.KavrenFundor()
    assert log.records() == []


def test_the_update_check_is_the_instance_operation(fundor, managers):
    class Quiet(fundor.KavrenFundor):
        checks = 0

        def _check_for_updates(self):
            # the last step: every attribute is already set
            assert self.is_connected is False
            type(self).checks += 1

    Quiet()
    assert Quiet.checks == 1


def test_the_real_managers_come_up_in_a_fresh_home(fundor, home):
    from kavren.config.manager import ConfigManager
    from kavren.core.execution import ExecutionManager
    from kavren.sessions.manager import SessionManager

    client = fundor.KavrenFundor()
    assert isinstance(client.config_manager, ConfigManager)
    assert isinstance(client.session_manager, SessionManager)
    assert isinstance(client.execution_manager, ExecutionManager)


def test_module_content(fundor):
    from kavren.core.execution import ExecutionManager
    from kavren.models.base import ModelType

    assert fundor.ExecutionManager is ExecutionManager and fundor.ModelType is ModelType
    assert fundor.logger.name == "kavren.client.fundor"
    assert fundor.KavrenFundor.__bases__ == (object,)
    assert fundor.KavrenFundor.__module__ == "kavren.client.fundor"
    assert len(fundor.__doc__.splitlines()) == 1


def test_operations_are_what_they_look_like(fundor):
    import inspect

    cls = fundor.KavrenFundor
    coroutines = ["hook_model", "get_connectivity_metrics", "_validate_requirements", "shutdown"]
    plain = ["__init__", "_check_for_updates", "hook_agent"]
    assert [name for name in coroutines + plain if inspect.iscoroutinefunction(getattr(cls, name))] == coroutines
    assert str(inspect.signature(cls.__init__)) == (
        "(self, host: str = 'localhost', port: int = 4321, config_path: Optional[str] = None)")
    assert list(inspect.signature(cls.hook_model).parameters) == [
        "self", "model_type", "model_name", "endpoint", "api_key", "kwargs"]
