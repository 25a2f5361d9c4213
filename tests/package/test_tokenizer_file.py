"""The "cl100k_base" file travels with the package: a Claude model counts tokens offline."""

import hashlib
import json
import os
import shutil
from pathlib import Path

import pytest

import kavren

TIKTOKEN_KEY = "9b5ad71b2ce5302211f9c61530b329a4922fc6a4"  # tiktoken's name for its cached copy
PACKAGED = Path(kavren.__file__).parent / "data" / "cl100k_base.tiktoken"

# Counts published for "cl100k_base" (tiktoken's documentation and OpenAI's examples).
KNOWN_COUNTS = [
    ("", 0),
    ("hello world", 2),
    ("tiktoken is great!", 6),
    ("antidisestablishmentarianism", 6),
    ("2 + 2 = 4", 7),
    ("お誕生日おめでとう", 9),
    ("<|endoftext|>", 7),
]

REPORT = """
import json, os, tiktoken, tiktoken.registry
from kavren.models.claude import ClaudeModel

first = ClaudeModel("claude-3-haiku-20240307", "sk-ant-...")
second = ClaudeModel("claude-3-haiku-20240307", "sk-ant-...")
mine = first.tokenizer
facts = {
    "counts": [first.count_tokens(text) for text in %r],
    "shared": mine is second.tokenizer,
    "from_tiktoken": tiktoken.registry.ENCODINGS.get("cl100k_base") is mine,
}
# tiktoken's own encoding, from a cache that holds the file, to compare with.
os.environ["TIKTOKEN_CACHE_DIR"] = os.environ["REFERENCE_CACHE"]
reference = tiktoken.get_encoding("cl100k_base")
facts["same_encoding"] = (mine.name, mine._pat_str, mine._special_tokens, mine._mergeable_ranks) == (
    reference.name, reference._pat_str, reference._special_tokens, reference._mergeable_ranks)
print(json.dumps(facts))
"""


def tiktoken_expected_hash(monkeypatch):
    """The sha256 that tiktoken itself demands of the "cl100k_base" file."""
    from tiktoken_ext import openai_public

    asked = []
    monkeypatch.setattr(openai_public, "load_tiktoken_bpe", lambda path, expected_hash: asked.append(expected_hash) or {})
    openai_public.cl100k_base()
    return asked[0]


@pytest.fixture
def reference_cache(tmp_path):
    folder = tmp_path / "reference-cache"
    folder.mkdir()
    shutil.copyfile(PACKAGED, folder / TIKTOKEN_KEY)
    return folder


def test_the_packaged_file_is_the_one_tiktoken_expects(monkeypatch):
    assert hashlib.sha256(PACKAGED.read_bytes()).hexdigest() == tiktoken_expected_hash(monkeypatch)


@pytest.mark.parametrize("cache", ["unset", "holds the file", "holds a damaged copy", "turned off"])
def test_a_claude_model_counts_offline(run_python, tmp_path, reference_cache, cache):
    env = {"REFERENCE_CACHE": str(reference_cache), "DATA_GYM_CACHE_DIR": None}
    # Unset, tiktoken would look in the temporary folder: an empty one here.
    empty_tmp = tmp_path / "tmp"
    empty_tmp.mkdir()
    env["TMPDIR"] = str(empty_tmp)
    if cache == "unset":
        env["TIKTOKEN_CACHE_DIR"] = None
    elif cache == "turned off":
        env["TIKTOKEN_CACHE_DIR"] = ""
    else:
        folder = tmp_path / "cache"
        folder.mkdir()
        data = PACKAGED.read_bytes()
        (folder / TIKTOKEN_KEY).write_bytes(data if cache == "holds the file" else data[:-100])
        env["TIKTOKEN_CACHE_DIR"] = str(folder)

    child = run_python(REPORT % [text for text, _ in KNOWN_COUNTS], env=env)
    assert child.returncode == 0, child.stderr
    facts = json.loads(child.stdout)
    assert facts["counts"] == [count for _, count in KNOWN_COUNTS]
    assert facts["shared"] is True  # built once per process
    assert facts["same_encoding"] is True
    assert facts["from_tiktoken"] is (cache == "holds the file")
    if cache == "holds a damaged copy":
        # tiktoken would delete it and download again; it is left alone.
        assert (tmp_path / "cache" / TIKTOKEN_KEY).stat().st_size == PACKAGED.stat().st_size - 100


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed kavren package, first on the child's path, to damage freely."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGED.parent.parent, root / "kavren", symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.cpp"))
    return root


DAMAGES = """
import json, os, sys
import kavren.models.claude as claude

assert claude.__file__.startswith(sys.argv[1]), claude.__file__
target = os.path.join(sys.argv[1], "kavren", "data", "cl100k_base.tiktoken")
with open(target, "rb") as f:
    data = f.read()
assert data.startswith(b"IQ== 0\\n")
damages = {
    "missing": None,
    "one rank changed": b"IQ== 1\\n" + data[len(b"IQ== 0\\n"):],
    "truncated": data[: len(data) // 2],
}
errors = {}
for damage, content in damages.items():
    os.remove(target) if content is None else open(target, "wb").write(content)
    try:
        claude.ClaudeModel("claude-3-haiku-20240307", "sk-ant-...")
    except Exception as error:
        errors[damage] = [type(error).__name__, str(error)]
    if content is None:
        open(target, "wb").write(data)
print(json.dumps({"target": target, "errors": errors}))
"""


def test_a_bad_packaged_file_is_one_clear_error(run_python, tmp_path, monkeypatch, package_copy):
    empty_tmp = tmp_path / "tmp"
    empty_tmp.mkdir()
    env = {
        "PYTHONPATH": os.pathsep.join([str(package_copy), os.environ.get("PYTHONPATH", "")]),
        "TIKTOKEN_CACHE_DIR": None,
        "DATA_GYM_CACHE_DIR": None,
        "TMPDIR": str(empty_tmp),
    }
    child = run_python(DAMAGES, env=env, argv=[str(package_copy)])
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    expected_hash = tiktoken_expected_hash(monkeypatch)
    assert set(report["errors"]) == {"missing", "one rank changed", "truncated"}
    for kind, message in report["errors"].values():
        assert kind == "RuntimeError"
        assert report["target"] in message and expected_hash in message and "tokenizer" in message
    assert "Network access" not in child.stderr
