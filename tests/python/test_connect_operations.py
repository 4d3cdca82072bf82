"""Connect-type operations that need no server, and the interpreter's exit with calls in flight."""

import asyncio
import socket
import subprocess
import sys
import textwrap

import pytest

from tavoro import _tavoro, errors


def refused_endpoint():
    # A port that was free a moment ago: connecting to it is refused at once.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _tavoro.connect_local([], database="db"), "at least one transactor endpoint is required"),
        (lambda: _tavoro.connect_local((), database="db", direct_storage=True),
         "at least one transactor endpoint is required"),
        (lambda: _tavoro.connect_remote(" \t\r\n\u3000", database="db"), "a peer-server endpoint is required"),
        (lambda: _tavoro._discover_storage_backend([], database="db"),
         "no transactor endpoint accepted storage discovery"),
    ],
)
async def test_endpoint_checks_fail_when_awaited(call, message):
    awaitable = call()
    with pytest.raises(errors.ConnectionFailedError) as raised:
        await awaitable
    assert str(raised.value) == message
    assert raised.value.grpc_code is None


async def test_discovery_against_a_refused_endpoint_is_a_connection_failure():
    with pytest.raises(errors.ConnectionFailedError):
        await _tavoro._discover_storage_backend([refused_endpoint()], database="db")


async def test_a_cancelled_call_stays_cancelled():
    fut = _tavoro._discover_storage_backend([refused_endpoint()], database="db")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert fut.cancelled()


EXIT_CASES = {
    "calls in flight": """
        async def main():
            for _ in range(50):
                _tavoro._discover_storage_backend([ENDPOINT], database="db")
        asyncio.run(main())
    """,
    "calls in flight after runtime threads delivered": """
        async def main():
            for _ in range(200):
                try:
                    await _tavoro._discover_storage_backend([ENDPOINT], database="db")
                except Exception:
                    pass
            for _ in range(50):
                _tavoro._discover_storage_backend([ENDPOINT], database="db")
        asyncio.run(main())
    """,
    "closed loop": """
        loop = asyncio.new_event_loop()
        async def start():
            return [_tavoro._discover_storage_backend([ENDPOINT], database="db") for _ in range(50)]
        loop.run_until_complete(start())
        loop.close()
    """,
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_the_interpreter_exits_cleanly_with_calls_in_flight(case):
    script = "import asyncio\nfrom tavoro import _tavoro\n" + f"ENDPOINT = {refused_endpoint()!r}\n"
    script += textwrap.dedent(EXIT_CASES[case])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "FATAL" not in done.stderr and "Exception in callback" not in done.stderr, done.stderr
