"""The table and panel helpers over random titles, headers, rows and contents, against the
layout written out in Python: widths counted in characters of the text as passed (colour codes
and wide characters included), every line of a table or panel as wide as its rule or border."""

import contextlib
import io

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import cli_layout
from cli_doubles import BAR, BLUE, BRIGHT, COMMAND_MODULES, RESET

pytestmark = pytest.mark.parametrize("module", COMMAND_MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])

# Texts with the characters a width computation gets wrong: wide and combining characters, tabs,
# carriage returns, colour codes, surrogates.
pieces = st.one_of(st.characters(codec=None), st.sampled_from(["\u4e2d", "e\u0301", "\t", "\r", "\x1b[32m",
                                                               "\ud800", "|", "-", "\u2502"]))
text = st.lists(pieces, max_size=8).map("".join)
cells = st.one_of(text, st.integers(), st.floats(), st.none(), st.booleans(), st.lists(st.integers(), max_size=2))


def written(call, *args):
    with contextlib.redirect_stdout(io.StringIO()) as stream:
        call(*args)
    return stream.getvalue()


@st.composite
def tables(draw):
    headers = draw(st.lists(text, min_size=1, max_size=5))
    rows = draw(st.lists(st.lists(cells, max_size=len(headers)), max_size=5))
    return draw(text), headers, rows


@settings(max_examples=150, deadline=None)
@given(table=tables())
def test_table_layout(module, table):
    title, headers, rows = table
    out = written(module.print_table, title, headers, rows)
    expected, widths = cli_layout.table(title, headers, rows)
    assert out == expected
    # Every full row is exactly as wide as the rule (when no value breaks its line).
    if not any("\n" in str(value) for value in [title, *headers, *(c for row in rows for c in row)]):
        lines = out.split("\n")
        rule = len(lines[3])
        assert all(len(line) == rule for line, row in zip(lines[4:], rows) if len(row) == len(headers))


@settings(max_examples=100, deadline=None)
@given(headers=st.lists(text, min_size=0, max_size=3), extra=st.integers(1, 3), title=text)
def test_a_row_longer_than_the_headers_fails_after_the_title(module, headers, extra, title):
    row = ["x"] * (len(headers) + extra)
    with contextlib.redirect_stdout(io.StringIO()) as stream, pytest.raises(IndexError):
        module.print_table(title, headers, [row])
    assert stream.getvalue() == "\n" + BLUE + BRIGHT + title + RESET + "\n"


@settings(max_examples=150, deadline=None)
@given(title=text, content=st.lists(text, max_size=5).map("\n".join))
def test_panel_layout(module, title, content):
    out = written(module.print_panel, title, content)
    expected, width = cli_layout.panel(title, content)
    assert out == expected
    # Colour codes of the frame aside, every row is as wide as the borders.
    if "\n" not in title:
        top, *rows, bottom = out.split("\n")[1:-1]
        opened, closed = len(BLUE + BRIGHT), len(RESET)
        assert len(top) - opened - closed == len(bottom) - opened - closed == width
        assert all(row.startswith(BAR) and row.endswith(BAR) and len(row) - 2 * len(BAR) + 2 == width
                   for row in rows)
