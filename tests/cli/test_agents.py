"""The "agents" group through click's runner, with a fake client in place of setup_client."""

import pytest

from cli_doubles import BLUE, BRIGHT, CYAN, RESET, YELLOW, error_line, visible

METRICS = {"connection_type": "wifi", "latency": 12.5, "packet_loss": 0, "bandwidth": None, "timestamp": 1700000000.25}


def test_connectivity_shows_every_entry_in_order(kavren, client):
    client.answers["get_connectivity_metrics"] = METRICS
    result = kavren("agents", "connectivity")
    assert result.exit_code == 0
    assert result.stdout.split("\n") == [
        "",
        BLUE + BRIGHT + "Connectivity Metrics" + RESET,
        CYAN + "Metric          | Value        " + RESET,
        "-" * 31,
        "connection_type | wifi         ",
        "latency         | 12.5         ",
        "packet_loss     | 0            ",
        "bandwidth       | None         ",
        "timestamp       | 1700000000.25",
        "",
    ]
    assert client.called("get_connectivity_metrics") == [((), {})]


@pytest.mark.parametrize("command, warning", [("connectivity", "No connectivity metrics available."),
                                              ("resource", "Unable to retrieve resource metrics.")])
@pytest.mark.parametrize("missing", [None, {}])
def test_missing_metrics_are_a_warning_not_a_failure(kavren, client, command, warning, missing):
    client.answers["get_connectivity_metrics"] = missing
    result = kavren("agents", command)
    header = "\n" + BLUE + BRIGHT + "Performing system resource check..." + RESET + "\n" if command == "resource" else ""
    assert result.stdout == header + YELLOW + warning + RESET + "\n"
    assert result.exit_code == 0


@pytest.mark.parametrize(
    "metrics, lines",
    [
        (METRICS, ["Connection Type: wifi", "Bandwidth: None Mbps", "Latency: 12.5 ms", "Packet Loss: 0%"]),
        ({"latency": 12.5}, ["Connection Type: Unknown", "Bandwidth: N/A Mbps", "Latency: 12.5 ms", "Packet Loss: N/A%"]),
    ],
)
def test_resource_shows_four_entries_with_defaults_and_units(kavren, client, metrics, lines):
    client.answers["get_connectivity_metrics"] = metrics
    result = kavren("agents", "resource")
    out = result.stdout.split("\n")
    assert out[:2] == ["", BLUE + BRIGHT + "Performing system resource check..." + RESET]
    assert visible(out[3]).startswith("┌─System Resource Overview─")
    assert [visible(row)[2:].rstrip(" │") for row in out[4:8]] == lines
    assert visible(out[8]).startswith("└")
    assert result.exit_code == 0


@pytest.mark.parametrize("command, prefix", [("connectivity", "Connectivity metrics error: "),
                                             ("resource", "Resource check error: ")])
def test_every_error_ends_in_the_prefixed_line(kavren, client, command, prefix):
    client.setup_error = RuntimeError("no client")
    result = kavren("agents", command)
    # The resource header comes after the set-up, so a failed set-up leaves the error line alone.
    assert result.stdout == error_line(prefix + "no client")
    assert (result.exit_code, result.stderr) == (1, "")

    client.setup_error = None
    client.answers["get_connectivity_metrics"] = ["not", "a", "mapping"]
    result = kavren("agents", command)
    assert result.stdout.endswith(error_line(prefix + "'list' object has no attribute '%s'"
                                             % ("items" if command == "connectivity" else "get")))
    assert result.exit_code == 1
