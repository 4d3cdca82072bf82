"""Cost of the module's asynchronous operations, against the plainest asyncio equivalents.

    python3 bench/python_operations.py [BUILD_DIR]     (default: build)

Starts the build's test transactor program on loopback, connects locally and loads 10,000
entities, then measures, each the median of several rounds:
- one awaited `stats` call against one awaited `loop.run_in_executor(None, f)` of a trivial `f`;
- 1,000 `stats` calls gathered against 1,000 gathered `run_in_executor` calls (throughput);
- a 10,000-row query end to end against `_roundtrip` of the same Python value.
"""

from __future__ import annotations

import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

from bench_support import cpu_model, start_transactor

ROWS = 10_000
SEQUENTIAL_CALLS = 2_000
GATHERED_CALLS = 1_000
ROUNDS = 7


def median_seconds(run) -> float:
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def amedian_seconds(run) -> float:
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name: str, ours: float, reference: float, unit: str, target: str) -> None:
    print(f"{name}: {ours:.3f} {unit} vs {reference:.3f} {unit} = {ours / reference:.2f}x "
          f"(target {target})")


async def measure(port: int) -> None:
    from tavoro import Keyword as K, Symbol as S, _tavoro

    current = SimpleNamespace(kind="current", value=None)
    peer = await _tavoro.connect_local([f"http://127.0.0.1:{port}"], database="bench")
    try:
        await peer.transact([{K("db/ident"): K("item/n"), K("db/valueType"): K("db.type/long"),
                              K("db/cardinality"): K("db.cardinality/one")}])
        report_ = await peer.transact([{K("item/n"): n} for n in range(ROWS)])
        db = report_.db_after
        loop = asyncio.get_running_loop()

        def trivial() -> None:
            return None

        async def stats_calls() -> None:
            for _ in range(SEQUENTIAL_CALLS):
                await db.stats(current)

        async def executor_calls() -> None:
            for _ in range(SEQUENTIAL_CALLS):
                await loop.run_in_executor(None, trivial)

        async def db_calls() -> None:
            for _ in range(SEQUENTIAL_CALLS):
                await peer.db()

        per_call = await amedian_seconds(stats_calls) / SEQUENTIAL_CALLS * 1e6
        per_executor = await amedian_seconds(executor_calls) / SEQUENTIAL_CALLS * 1e6
        report("awaited stats per call", per_call, per_executor, "us", "<= 2x")
        # peer.db() makes no call and does no work: what the hand-over and delivery alone cost.
        per_db = await amedian_seconds(db_calls) / SEQUENTIAL_CALLS * 1e6
        report("awaited db() per call (hand-over alone)", per_db, per_executor, "us", "none")

        async def stats_gathered() -> None:
            await asyncio.gather(*(db.stats(current) for _ in range(GATHERED_CALLS)))

        async def executor_gathered() -> None:
            await asyncio.gather(*(loop.run_in_executor(None, trivial)
                                   for _ in range(GATHERED_CALLS)))

        ours = await amedian_seconds(stats_gathered)
        reference = await amedian_seconds(executor_gathered)
        print(f"1,000 gathered stats: {GATHERED_CALLS / ours:,.0f} calls/s vs run_in_executor "
              f"{GATHERED_CALLS / reference:,.0f} calls/s = {reference / ours:.2f} of its "
              f"throughput (target >= 0.5)")

        query = [K("find"), S("?e"), S("?n"), K("where"), [S("?e"), K("item/n"), S("?n")]]
        rows = await db.query(current, query, ())
        assert len(rows) == ROWS, len(rows)

        async def run_query() -> None:
            await db.query(current, query, ())

        ours = await amedian_seconds(run_query) * 1e3
        reference = median_seconds(lambda: _tavoro._roundtrip(rows)) * 1e3
        report(f"{ROWS:,}-row query end to end vs _roundtrip", ours, reference, "ms", "<= 1.5x")
    finally:
        await peer.close()


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    sys.path.insert(0, str(build / "python"))
    with tempfile.TemporaryDirectory() as work:
        process, port = start_transactor(build, Path(work), deadline_s=30)
        try:
            asyncio.run(measure(port))
        finally:
            process.terminate()
            process.wait()
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")


if __name__ == "__main__":
    main()
