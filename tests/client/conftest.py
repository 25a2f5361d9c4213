import pytest

from records import LoggerRecords

LOGGER = "kavren.client.fundor"


@pytest.fixture(autouse=True)
def home(_home, monkeypatch):
    """The test's own home folder, and no release feed, so no request leaves the machine."""
    monkeypatch.delenv("KAVREN_UPDATE_URL", raising=False)
    return _home


@pytest.fixture
def fundor():
    from kavren.client import fundor

    return fundor


@pytest.fixture
def log(caplog):
    """(level name, message) of every record on the client foundation's logger."""
    return LoggerRecords(caplog, LOGGER)


@pytest.fixture
async def make_client(fundor):
    """Builds public clients in the test's home folder and shuts each down afterwards, so no
    model's HTTP session outlives its test."""
    from kavren.client import KavrenClient

    made = []

    def make(*args, **kwargs):
        client = KavrenClient(*args, **kwargs)
        made.append(client)
        return client

    yield make
    for client in made:
        await client.shutdown()
