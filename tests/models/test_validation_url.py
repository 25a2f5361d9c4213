"""The endpoint URL form check against the interpreter's own `re` on the same pattern.

The check is a native matcher, so these tests hold it to the regular expression it stands
for: the edge cases one by one, every character class over every code point, and random
URL-like texts built from the pieces where case folding, Unicode digits, white space and
the end anchor are easy to get wrong.
"""

import re

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from kavren.models.validation import ModelValidator, ValidationError, ValidationErrorType

URL_PATTERN = (
    r"^https?://"
    r"(?:(?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\.)+[A-Z]{2,6}\.?"
    r"|localhost"
    r"|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})"
    r"(?::\d+)?"
    r"(?:/?|[/?]\S+)$"
)
URL_RE = re.compile(URL_PATTERN, re.IGNORECASE)

check_url = ModelValidator()._validate_endpoint_url


def re_accepts(url):
    return URL_RE.match(url) is not None


def test_reference_pattern_is_the_139_character_one():
    assert len(URL_PATTERN) == 139


LABEL_63 = "a" + "b" * 61 + "c"

ACCEPTED = [
    "http://localhost:11434",
    "HTTP://LOCALHOST:11434",
    "http://LocalHost",
    "https://example.com",
    "HTTPS://Example.COM",
    "hTtPs://eXample.Com",
    "http://a.b.example.co.uk",
    "http://a-b--c.com",
    "http://0day.io",
    "http://example.com.",
    "http://example.abcdef",
    "http://%s.com" % LABEL_63,
    "http://127.0.0.1",
    "http://127.0.0.1:11434",
    "http://999.999.999.999",
    "http://300.1.1.1:99999999999999999999",
    "http://example.com/",
    "http://localhost/",
    "http://example.com//",
    "http://example.com/api/v1",
    "http://example.com?x=1",
    "http://example.com:8080/path?q=a&b=%20",
    "http://localhost:11434/?a=b",
    "http://example.com/#fragment",
    "http://example.com/\u00fc\u4e2d",
    "http://example.com/\x00\ud800",
    "http://example.com\n",
    "http://localhost:11434/\n",
    "http://example.com/path\n",
    # Unicode digits and case rules of `re`
    "http://\u0661\u0662\u0667.\u0660.\u0660.\u0661",
    "http://localhost:\u0661\u0661\u0664\u0663\u0664",
    "http://\u017ftuff.com",  # long s folds to s
    "http://\u212aelvin.com",  # Kelvin sign folds to k
    "http://\u0131.com",  # dotless i
    "http://\u0130.com",  # capital I with dot lowers to i
    "http\u017f://example.com",
    "http://localho\u017ft",
]

REJECTED = [
    " ",
    "\n",
    "http://ollama:11434",
    "http://ollama",
    "http://localhost.",
    "http://localhostx",
    "ftp://example.com",
    "httpss://example.com",
    "http:/example.com",
    "example.com",
    "//example.com",
    " http://example.com",
    "http://-abc.com",
    "http://abc-.com",
    "http://a_b.com",
    "http://.com",
    "http://example..com",
    "http://example.com..",
    "http://%sd.com" % LABEL_63,
    "http://example.abcdefg",
    "http://example.c0m",
    "http://example.c",
    "http://example.\u0661\u0662",
    "http://1.2.3",
    "http://1.2.3.4.5",
    "http://1234.1.1.1",
    "http://example.com:",
    "http://example.com:abc",
    "http://localhost:11434:1",
    "http://example.com#fragment",
    "http://example.com:80#x",
    "http://example.com?",
    "http://example.com/a b",
    "http://example.com/a\tb",
    "http://example.com/a\x85b",
    "http://example.com/a\u2028b",
    "http://example.com/a\u3000",
    "http://example.com\n\n",
    "http://example.com \n",
    "http://example.com\r\n",
    "http://example.com\r",
    "\nhttp://example.com",
    "http://[::1]:11434",
    "http://user:secret@example.com",
    "http://exa mple.com",
    "http://example.com\u00df",
    "http://stra\u00dfe.de",  # sharp s has no one-letter upper case
    "http://\ufb00.com",  # ligature ff upper-cases to two letters
]


@pytest.mark.parametrize("url", ACCEPTED)
def test_accepted_urls(url):
    assert re_accepts(url)
    assert check_url(url) is None


@pytest.mark.parametrize("url", REJECTED)
def test_rejected_urls_name_the_endpoint_unchanged(url):
    assert not re_accepts(url)
    assert check_url(url) == ValidationError(
        ValidationErrorType.INVALID_CONFIG, "Invalid endpoint URL format: " + url, None
    )


def test_empty_endpoint_is_required():
    assert check_url("") == ValidationError(
        ValidationErrorType.INVALID_CONFIG, "Endpoint URL is required", None
    )


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (b"http://localhost", "bytes"), (1, "int")])
def test_endpoint_must_be_text(value, type_name):
    with pytest.raises(TypeError) as info:
        check_url(value)
    assert str(info.value) == (
        "Argument 'endpoint' has incorrect type (expected str, got %s)" % type_name
    )


def _localhost_probe(i):
    word = "localhost"
    return pytest.param("http://" + word[:i], word[i + 1:], id="localhost %s" % word[i])


# Each probe puts one character where the pattern reads it with one class (or one
# case-insensitive letter), inside an otherwise valid URL.
CLASS_PROBES = [
    pytest.param("http://", ".com", id="label edge [A-Z0-9]"),
    pytest.param("http://a", "b.com", id="label inside [A-Z0-9-]"),
    pytest.param("http://a.c", "", id="top level [A-Z]"),
    pytest.param("http://1.2.3.", "", id="dotted group \\d"),
    pytest.param("http://a.com:", "", id="port \\d"),
    pytest.param("http://a.com/", "", id="path \\S"),
]
LETTER_PROBES = [
    pytest.param("", "ttp://a.com", id="scheme h"),
    pytest.param("h", "tp://a.com", id="scheme t"),
    pytest.param("htt", "://a.com", id="scheme p"),
    pytest.param("http", "://a.com", id="scheme s"),
] + [_localhost_probe(i) for i in (0, 1, 2, 3, 5, 7, 8)]


def _disagreements(prefix, suffix, code_points):
    urls = [prefix + chr(cp) + suffix for cp in code_points]
    by_re = [m is not None for m in map(URL_RE.match, urls)]
    by_check = [r is None for r in map(check_url, urls)]
    return [hex(cp) for cp, a, b in zip(code_points, by_re, by_check) if a != b], sum(by_re)


@pytest.mark.slow
@pytest.mark.parametrize("prefix, suffix", CLASS_PROBES)
def test_every_code_point_is_classified_like_re(prefix, suffix):
    disagree, accepted = _disagreements(prefix, suffix, range(0x110000))
    assert disagree == []
    assert 0 < accepted < 0x110000


@pytest.fixture(scope="module")
def cased_code_points():
    """Every code point with a case mapping of any kind. A literal letter matched without regard
    to case can only ever match such a character, or itself."""
    return [
        cp for cp in range(0x110000)
        if len({chr(cp), chr(cp).lower(), chr(cp).upper(), chr(cp).casefold()}) > 1 or chr(cp).isascii()
    ]


@pytest.mark.parametrize("prefix, suffix", LETTER_PROBES)
def test_every_cased_code_point_matches_a_letter_like_re(prefix, suffix, cased_code_points):
    disagree, accepted = _disagreements(prefix, suffix, cased_code_points)
    assert disagree == []
    assert accepted >= 2  # the letter in both cases


# Pieces that exercise case folding, Unicode digits and white space, and the places where
# the pattern's parts meet.
PIECES = [
    "http", "https", "HTTP", "hTtPs", "http\u017f", "ftp", "://", ":/", "//", ":",
    "localhost", "LOCALHOST", "localho\u017ft", "localhost.",
    "a", "Z", "k", "\u212a", "\u017f", "\u0131", "\u0130", "\u00df", "\u00e9", "\ufb00",
    "0", "9", "1", "255", "999", "\u0663", "\u0967", "\uff11",
    "-", "--", ".", "..", "_", "com", "io", "abcdef", "abcdefg", "b" * 62, "c" * 63,
    "11434", "/", "?", "#", "=", "@", "%20",
    " ", "\t", "\r", "\n", "\x0b", "\x1c", "\x85", "\xa0", "\u2028", "\u3000", "\x00", "\ud800",
]

pieces = st.lists(st.sampled_from(PIECES), max_size=14).map("".join)


def _joined(alphabet, min_size, max_size):
    return st.lists(st.sampled_from(alphabet), min_size=min_size, max_size=max_size).map("".join)


# Well-formed URLs built from the tricky characters that `re` still accepts, and the same
# URLs with one piece inserted or replaced somewhere, so that about half are accepted and the
# others fail at a single place.
LABEL_CHARS = ["a", "z", "Q", "0", "7", "-", "\u212a", "\u017f", "\u0131", "\u0130"]
LETTERS = ["c", "O", "m", "\u212a", "\u017f", "\u0131", "\u0130"]
DIGITS = ["1", "0", "9", "\u0663", "\u0967", "\uff11"]
PATH_CHARS = ["a", "/", "?", "=", "#", "\u00e9", "\x00", "\ud800", ".", ":"]


# Built once: a strategy made inside a draw is built again for every example.
schemes = st.sampled_from(["http", "https", "HTTP", "hTTpS", "http\u017f"])
label = _joined(LABEL_CHARS, 1, 5).filter(lambda t: t[0] != "-" and t[-1] != "-")
domain = st.tuples(
    st.lists(label, min_size=1, max_size=3).map(".".join),
    _joined(LETTERS, 2, 6),
    st.sampled_from(["", "", "."]),
).map(lambda t: t[0] + "." + t[1] + t[2])
dotted = st.lists(_joined(DIGITS, 1, 3), min_size=4, max_size=4).map(".".join)
named = st.sampled_from(["localhost", "LocalHost", "localho\u017ft"])
hosts = st.one_of(domain, dotted, named)
ports = st.one_of(st.just(""), _joined(DIGITS, 1, 6).map(lambda d: ":" + d))
rests = st.one_of(
    st.sampled_from(["", "/"]),
    st.tuples(st.sampled_from(["/", "?"]), _joined(PATH_CHARS, 1, 6)).map("".join),
)
ends = st.sampled_from(["", "", "\n"])
well_formed_url = st.tuples(schemes, hosts, ports, rests, ends).map(lambda t: "%s://%s%s%s%s" % t)


cut_widths = st.integers(0, 2)
inserted = st.sampled_from(PIECES)


@st.composite
def url_like(draw):
    url = draw(well_formed_url)
    if draw(st.booleans()):
        return url
    at = draw(st.integers(0, len(url)))
    return url[:at] + draw(inserted) + url[at + draw(cut_widths):]


@settings(max_examples=1000, deadline=None)
@given(st.one_of(pieces, url_like()))
@example("http://localhost:11434\n")
@example("http://\u0663.\u0663.\u0663.\u0663:\u0663/\u2028")
@example("https://\u212a\u017f\u0131.\u0130o")
def test_random_url_like_texts_agree_with_re(url):
    if url == "":
        assert check_url(url).message == "Endpoint URL is required"
    else:
        assert (check_url(url) is None) == re_accepts(url)
