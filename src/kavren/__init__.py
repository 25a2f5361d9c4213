"""kavren: run prompts on a local Ollama model or on cloud models, routed by resource and
connectivity monitors."""

import logging
import os

__version__ = "0.1.0"

# A library leaves logging to the program: without this, Python's last-resort handler would print
# kavren's warnings and errors to standard error of a program that never configured logging.
logging.getLogger(__name__).addHandler(logging.NullHandler())

# The release feed is whatever the user names here; with nothing named, no request is made.
UPDATE_URL_ENV = "KAVREN_UPDATE_URL"
_UPDATE_TIMEOUT = 5.0  # seconds
_FEED_LIMIT = 1 << 16  # bytes read from the feed at most


def check_for_updates():
    """Tell the user, through the "kavren" logger, when the release feed names a newer version.

    The feed (an http or https URL in KAVREN_UPDATE_URL) answers with JSON holding the latest
    version, either as "version" or as PyPI's {"info": {"version": ...}}. The check runs on a
    daemon thread of the client and must cost it nothing: every failure is silent.
    """
    url = os.environ.get(UPDATE_URL_ENV, "").strip()
    if not url:
        return None
    try:
        latest = _latest_version(url)
        if latest is not None and _version_key(latest) > _version_key(__version__):
            logging.getLogger(__name__).info(
                "A newer kavren release is available: %s (installed: %s)", latest, __version__
            )
    except Exception:
        pass
    return None


def _latest_version(url):
    # Imported here: importing kavren must stay cheap, and most runs never check.
    import json
    import urllib.parse
    import urllib.request

    if urllib.parse.urlsplit(url).scheme not in ("http", "https"):
        return None
    with urllib.request.urlopen(url, timeout=_UPDATE_TIMEOUT) as reply:
        document = json.loads(reply.read(_FEED_LIMIT).decode("utf-8"))
    if isinstance(document, dict) and isinstance(document.get("info"), dict):
        document = document["info"]
    version = document.get("version") if isinstance(document, dict) else None
    return version if isinstance(version, str) else None


def _version_key(version):
    """(1, 2, 0) for "1.2.0"; a part that is not a number ends the comparison there."""
    key = []
    for part in version.strip().lstrip("v").split("."):
        digits = part[: len(part) - len(part.lstrip("0123456789"))]
        if not digits:
            break
        key.append(int(digits))
        if digits != part:
            break
    while key and key[-1] == 0:
        key.pop()
    return tuple(key)
