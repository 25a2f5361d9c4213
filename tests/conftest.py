import os
from pathlib import Path

# The "cl100k_base" encoding is kept beside the checkout so that tiktoken never downloads it.
_TIKTOKEN_CACHE = Path(__file__).resolve().parents[2] / "shared" / "data" / "tiktoken"
if _TIKTOKEN_CACHE.is_dir():
    os.environ["TIKTOKEN_CACHE_DIR"] = str(_TIKTOKEN_CACHE)
