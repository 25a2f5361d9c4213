"""Cost of the Claude adapter's token stream over reading the SDK's text stream directly.

One run against the fake Messages API on 127.0.0.1: a reply of 2,000 text deltas is read
(a) straight from the SDK's `text_stream` and (b) through `ClaudeModel.generate_streaming`,
alternating, several times each. Prints the median times and their ratio (b / a); exits with
status 1 when the ratio is above 1.15. The server runs in a child process so that its work
never competes with the measured reader for the interpreter lock.

    python3 bench/claude_stream.py [--chunks 2000] [--rounds 9]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
LIMIT = 1.15
MODEL = "claude-3-haiku-20240307"


def _setup():
    # The adapter's encoding comes from tiktoken's cache or the package's own copy: nothing is
    # downloaded.
    sys.path.insert(0, str(ROOT / "tests"))
    # Prefer the development build beside the sources (scripts/dev-build) to an installed copy.
    if any((ROOT / "src" / "kavren").rglob("*" + sysconfig.get_config_var("EXT_SUFFIX"))):
        sys.path.insert(0, str(ROOT / "src"))


def serve(chunks):
    """Child process: answer every streaming request with the same long stream until stdin closes."""
    from fakes.messages_api import Events, FakeMessagesAPI

    with FakeMessagesAPI() as api:
        api.stream_reply = Events(pieces(chunks))
        print(api.base_url, flush=True)
        sys.stdin.read()


def pieces(chunks):
    return ["w%d " % i for i in range(chunks)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    _setup()
    if args.serve:
        return serve(args.chunks)

    server = subprocess.Popen([sys.executable, __file__, "--serve", "--chunks", str(args.chunks)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base_url = server.stdout.readline().strip()
        if not base_url.startswith("http://127.0.0.1:"):
            sys.exit("the fake Messages API did not start")
        return measure(base_url, args)
    finally:
        server.stdin.close()
        server.wait(10)


def measure(base_url, args):
    os.environ["ANTHROPIC_BASE_URL"] = base_url
    os.environ.pop("ANTHROPIC_AUTH_TOKEN", None)

    import anthropic

    from kavren.models.claude import ClaudeModel

    expected = args.chunks
    messages = [{"role": "user", "content": "Stream a long answer."}]
    client = anthropic.Anthropic(api_key="bench-key")
    model = ClaudeModel(MODEL, "bench-key")

    def direct():
        got = 0
        start = time.perf_counter()
        with client.messages.stream(model=MODEL, max_tokens=4096, messages=messages) as stream:
            for _ in stream.text_stream:
                got += 1
        elapsed = time.perf_counter() - start
        assert got == expected, got
        return elapsed

    async def adapted():
        got = 0
        start = time.perf_counter()
        async for _ in model.generate_streaming(messages[0]["content"], stream=True):
            got += 1
        elapsed = time.perf_counter() - start
        assert got == expected, got
        return elapsed

    async def run():
        if not await model.initialize():
            sys.exit("initialisation against the fake server failed")
        direct_times, adapter_times = [], []
        direct()  # warm both paths (connection, imports, caches) before measuring
        await adapted()
        for _ in range(args.rounds):
            direct_times.append(direct())
            adapter_times.append(await adapted())
        return direct_times, adapter_times

    direct_times, adapter_times = asyncio.run(run())

    d, a = statistics.median(direct_times), statistics.median(adapter_times)
    ratio = a / d
    print("chunks per stream:          %d" % args.chunks)
    print("rounds:                     %d" % args.rounds)
    print("SDK text_stream (median):   %.2f ms" % (d * 1e3))
    print("generate_streaming (median): %.2f ms" % (a * 1e3))
    print("ratio generate_streaming / text_stream: %.3f (limit %.2f)" % (ratio, LIMIT))
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
