"""The seven console output helpers, which each command module carries with one behaviour."""

import io
import subprocess
import sys

import pytest

from cli_doubles import BAR, BLUE, BRIGHT, COMMAND_MODULES, CYAN, GREEN, RED, RESET, YELLOW, visible

pytestmark = pytest.mark.parametrize("module", COMMAND_MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])


@pytest.mark.parametrize(
    "helper, text, line",
    [
        ("print_header", "Hello", "\n" + BLUE + BRIGHT + "Hello" + RESET),
        ("print_header", "", "\n" + BLUE + BRIGHT + RESET),
        ("print_success", "done", GREEN + "done" + RESET),
        ("print_warning", "careful", YELLOW + "careful" + RESET),
        ("print_error", "broken", RED + BRIGHT + "broken" + RESET),
        ("print_info", "note", CYAN + "note" + RESET),
        ("print_info", 12.5, CYAN + "12.5" + RESET),
        ("print_success", None, GREEN + "None" + RESET),
    ],
)
def test_message_helpers_write_one_coloured_line_to_stdout(module, capsys, helper, text, line):
    assert getattr(module, helper)(text) is None
    out, err = capsys.readouterr()
    assert out == line + "\n"
    assert err == ""


def test_helpers_write_to_the_stdout_of_the_moment(module, monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stdout", stream)
    module.print_warning(text="late")
    assert stream.getvalue() == YELLOW + "late" + RESET + "\n"


def test_table_without_rows_has_title_header_row_and_rule(module, capsys):
    module.print_table("Recent Chat Sessions", ["Session ID", "Title", "Created", "Messages"], [])
    lines = capsys.readouterr().out.split("\n")
    assert lines == [
        "",
        BLUE + BRIGHT + "Recent Chat Sessions" + RESET,
        CYAN + "Session ID | Title | Created | Messages" + RESET,
        "-" * 39,
        "",
    ]


def test_a_long_cell_widens_its_column_everywhere(module, capsys):
    module.print_table("T", ["A", "B"], [["wide cell", 7], ["x", 12345]])
    lines = capsys.readouterr().out.split("\n")[2:-1]
    assert lines == [
        CYAN + "A         | B    " + RESET,
        "-" * 17,
        "wide cell | 7    ",
        "x         | 12345",
    ]


def test_a_short_row_writes_only_its_own_cells(module, capsys):
    module.print_table("T", ["First", "Second"], [["a"], []])
    assert capsys.readouterr().out.split("\n")[4:] == ["a    ", "", ""]


@pytest.mark.parametrize(
    "headers, rows, error",
    [
        (["A"], [["a"], ["b", "extra"]], IndexError),
        ([3], [], TypeError),
        ([["a", "b"]], [], TypeError),
        (["A"], [[type("Unprintable", (), {"__str__": lambda self: 1 / 0})()]], ZeroDivisionError),
    ],
    ids=["too many cells", "header without length", "header that is not a text", "cell text fails"],
)
def test_a_bad_table_fails_after_its_title(module, capsys, headers, rows, error):
    with pytest.raises(error):
        module.print_table("Title", headers, rows)
    assert capsys.readouterr().out == "\n" + BLUE + BRIGHT + "Title" + RESET + "\n"


def test_panel_worked_example(module, capsys):
    module.print_panel("T", "ab")
    assert capsys.readouterr().out == (
        "\n" + BLUE + BRIGHT + "┌─T──┐" + RESET + "\n"
        + BAR + " ab " + BAR + "\n"
        + BLUE + BRIGHT + "└────┘" + RESET + "\n"
    )


@pytest.mark.parametrize(
    "title, content, rows",
    [
        ("Overview", "", ["│          │"]),
        ("A title longer than", "short\nlines", ["│ short               │", "│ lines               │"]),
        ("T", "one\n\ntrailing\n", ["│ one      │", "│          │", "│ trailing │", "│          │"]),
        ("T", "cr\rstays", ["│ cr\rstays │"]),
        ("T", "a" * 9, ["│ aaaaaaaaa │"]),
    ],
    ids=["empty content", "title is the widest", "empty lines", "carriage return", "line sets width"],
)
def test_panel_rows_are_as_wide_as_the_borders(module, capsys, title, content, rows):
    module.print_panel(title, content)
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == "" and lines[-1] == ""
    top, body, bottom = lines[1], lines[2:-2], lines[-2]
    assert [visible(row) for row in body] == rows
    width = len(rows[0])
    assert len(visible(top)) == len(visible(bottom)) == width
    assert visible(top) == "┌─" + title + "─" * (width - len(title) - 3) + "┐"
    assert visible(bottom) == "└" + "─" * (width - 2) + "┘"


def test_panel_title_as_long_as_every_line_leaves_one_stroke(module, capsys):
    module.print_panel("Title", "12345\n12")
    assert visible(capsys.readouterr().out.split("\n")[1]) == "┌─Title─┐"


def test_panel_counts_colour_codes_as_characters(module, capsys):
    coloured = "Key: " + GREEN + "Configured" + RESET  # 15 visible, 24 counted
    module.print_panel("T", "plain\n" + coloured)
    lines = capsys.readouterr().out.split("\n")
    assert len(visible(lines[1])) == 24 + 4
    assert visible(lines[2]) == "│ plain" + " " * 19 + " │"
    assert lines[3] == BAR + " " + coloured + " " + BAR


@pytest.mark.parametrize("title, content", [("T", 42), ("T", b"bytes\n"), (7, "content")])
def test_a_bad_panel_writes_nothing(module, capsys, title, content):
    with pytest.raises((TypeError, AttributeError)):
        module.print_panel(title, content)
    assert capsys.readouterr().out == ""


def test_helpers_are_plain_functions_with_their_descriptions(module):
    import inspect

    described = {
        "print_header": ("Print a header with formatting", ["text"]),
        "print_success": ("Print success message", ["text"]),
        "print_warning": ("Print warning message", ["text"]),
        "print_error": ("Print error message", ["text"]),
        "print_info": ("Print information with cyan color", ["text"]),
        "print_table": ("Print a simple table", ["title", "headers", "rows"]),
        "print_panel": ("Print a simple panel with a title and content", ["title", "content"]),
    }
    for name, (doc, params) in described.items():
        helper = getattr(module, name)
        assert helper.__doc__ == doc
        assert list(inspect.signature(helper).parameters) == params
        assert not inspect.iscoroutinefunction(helper)


def test_import_initialises_colorama_once_without_arguments(module):
    probe = (
        "import colorama\n"
        "calls = []\n"
        "colorama.init = lambda *a, **k: calls.append((a, k))\n"
        "import %s\n"
        "print(calls)\n" % module.__name__
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[((), {})]"
