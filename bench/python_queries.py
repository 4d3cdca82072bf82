"""The people queries through the Python API, beside the C++ engine and SQLite, in one run.

    python3 bench/python_queries.py [BUILD_DIR] [--people N ...] [--reachable-people N] [--quick]
                                    [--cpus LIST]

On a virtual machine whose processors run at different speeds (their host cores are shared
unevenly), a single-threaded engine figure depends on where the scheduler puts it; --cpus gives
every side the same processors. Their speeds also change while a run goes on: each size's report
gives every processor's time for a fixed loop before and after its phases, so that a run during
which they changed can be told from a quiet one.

BUILD_DIR defaults to build; the default sizes are 100,000 and 1,000,000 people, and the
friend-graph reachability runs on 2,000 people only, as in tavoro-bench-query (it reaches nearly
everyone). For each size, in this order:

1. The C++ engine: the build's test transactor publishes the people database to a directory
   store (--people N), and tavoro-bench-query --storage-dir loads that snapshot through the
   peer's own load, as the local connection below does, and runs the same queries on that value
   (run_loaded_query); in the same program, the same queries on the value built in memory from
   the same data (run_people_query, the figure of the engine's own benchmark) give the in-memory
   column. The repetitions of both are interleaved at random, so that a busy spell of the machine
   falls on both alike. It reports medians as JSON. tavoro-bench-python_floor makes the Python objects of each
   answer from the engine's result with the interpreter's bare calls (the objects' share of the
   floor), times the collector's pass over them, and times the engine on a one-row query.
2. Ours: a local connection reads the snapshot published in step 1 with direct storage. Each
   query runs through `Db.query` on the current value, rules passed as the `%` input, timed from
   the call until the awaited result is in hand.
3. SQLite, through the interpreter's sqlite3 module, in memory, on the same people drawn by the
   same generator ported to Python: person(eid INTEGER PRIMARY KEY, pid UNIQUE, name, age, city,
   manager) and friend(person, friend) WITHOUT ROWID with the primary key (person, friend);
   indexes on person(name), person(manager) and person(city, age) (covering the aggregate),
   created after the load, then ANALYZE. Every query is one SQL text run through
   `execute(...).fetchall()`, so the module's statement cache keeps it prepared. The recursive
   rules are recursive CTEs with UNION; the pull is one query joining person, friend, person,
   friend, person (LEFT JOINs, so a person without friends would keep her name), ordered by the
   person and the two friend ids (the order the indexes give, so SQLite needs no sort), assembled
   in Python into the nested dicts of the pull with text keys ("person/name"). Rows come back as
   tuples.

Our rows are checked equal to SQLite's as multisets of plain Python values (pull maps compared
with their friend lists as multisets) before any timing. Ours and SQLite's turns alternate, round
by round. In its turn a side runs the collector, makes one untimed run, then a burst of timed
runs back to back (until 50 ms or 20 runs, at least one) and records their mean, as the engine's
column is the mean of runs repeated back to back; each answer is released outside the timing.
Each figure is the median of a side's rounds.

The floor of a call is the objects' share plus one hand-off to the blocking pool and back (an
awaited `stats`, measured here). Where the engine plus that floor exceeds the issue's ratio
target (so that no conversion could meet it), the floor-adjusted target is
(engine + floor) * 1.2; a * marks those where the floor alone exceeds the ratio target. Beside
them, for where the rest of a call's time goes, the collector's pass over the floor's objects:
a conversion leaves the collector that one pass over the answer, within the call.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

from bench_support import cpu_model, start_transactor

HERE = Path(__file__).resolve().parent
CURRENT = SimpleNamespace(kind="current", value=None)
# (query, its rules' constant in people_queries.hpp, ratio target against the engine).
QUERIES = [
    ("IvanAges", None, 1.5),
    ("OlderFriendsCities", None, 1.5),
    ("CityAggregates", None, 1.5),
    ("ReportsToOne", "ReportsRules", 1.5),
    ("IvanPull", None, 2.0),
    ("ReachableFromZero", "ReachableRules", 1.3),
]
RULES = {name: rules for name, rules, _ in QUERIES}
TARGETS = {name: target for name, _, target in QUERIES}
ONE_ROW = "[:find ?e :where [?e :person/id 7]]"
FIRST_NAMES = ["Ivan", "Petr", "Oleg", "Anna", "Maria", "Olga", "Igor", "Sergey", "Nikita",
               "Darya", "Elena", "Pavel", "Boris", "Vera", "Yuri", "Lena", "Gleb", "Roman",
               "Irina", "Fedor"]
USER_PARTITION = 2 << 42


# ---- the query texts, read from the header the C++ benchmarks use ----

def query_texts() -> dict[str, str]:
    """Every constant of people_queries.hpp, by its name without the k."""
    header = (HERE / "people_queries.hpp").read_text()
    texts = {}
    for name, body in re.findall(r'constexpr const char\* k(\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);',
                                 header):
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
        texts[name] = "".join(pieces).replace('\\"', '"')
    return texts


def read_edn(text: str):
    """The EDN forms the queries use: vectors, lists, maps, keywords, symbols, strings, ints."""
    from tavoro import Keyword, Symbol
    from tavoro.values import EdnList

    tokens = re.findall(r'[\[\](){}]|"(?:[^"\\]|\\.)*"|[^\s\[\](){}"]+', text)
    closing = {"[": "]", "(": ")", "{": "}"}
    at = 0

    def form():
        nonlocal at
        token = tokens[at]
        at += 1
        if token in closing:
            items = []
            while tokens[at] != closing[token]:
                items.append(form())
            at += 1
            if token == "[":
                return items
            if token == "(":
                return EdnList(items)
            return dict(zip(items[::2], items[1::2]))
        if token.startswith('"'):
            return token[1:-1].replace('\\"', '"')
        if token.startswith(":"):
            return Keyword(token[1:])
        if re.fullmatch(r"-?\d+", token):
            return int(token)
        return Symbol(token)

    value = form()
    assert at == len(tokens), text
    return value


# ---- the people data, drawn as tests/support/query/people_db.cpp draws it ----

def mulberry32(seed: int):
    state = seed
    while True:
        state = (state + 0x6D2B79F5) & 0xFFFFFFFF
        t = ((state ^ (state >> 15)) * (1 | state)) & 0xFFFFFFFF
        t = ((t + (((t ^ (t >> 7)) * (61 | t)) & 0xFFFFFFFF)) & 0xFFFFFFFF) ^ t
        yield (t ^ (t >> 14)) / 4294967296.0


def entity(i: int) -> int:
    return USER_PARTITION | (1000 + i)


def people_rows(n: int, seed: int = 42):
    """(person rows, friend rows) for SQLite, keyed by entity id."""
    draw = mulberry32(seed).__next__
    persons, friends = [], []
    for i in range(n):
        name = FIRST_NAMES[int(draw() * 20)]
        age = int(draw() * 100)
        city = f"city-{int(draw() * 50):02}"
        chosen: list[int] = []
        while len(chosen) < 3:
            f = int(draw() * n)
            if f != i and f not in chosen:
                chosen.append(f)
        manager = entity((i - 1) // 8) if i > 0 else None
        persons.append((entity(i), i, name, age, city, manager))
        friends.extend((entity(i), entity(f)) for f in chosen)
    return persons, friends


# ---- SQLite ----

SQLITE_SCHEMA = """
CREATE TABLE person (eid INTEGER PRIMARY KEY, pid INTEGER NOT NULL, name TEXT NOT NULL,
                     age INTEGER NOT NULL, city TEXT NOT NULL, manager INTEGER);
CREATE TABLE friend (person INTEGER NOT NULL, friend INTEGER NOT NULL,
                     PRIMARY KEY (person, friend)) WITHOUT ROWID;
"""
SQLITE_INDEXES = """
CREATE UNIQUE INDEX person_pid ON person(pid);
CREATE INDEX person_name ON person(name);
CREATE INDEX person_manager ON person(manager);
CREATE INDEX person_city_age ON person(city, age);
ANALYZE;
"""
SQL = {
    "IvanAges": "SELECT eid, age FROM person WHERE name = 'Ivan'",
    "OlderFriendsCities":
        "SELECT p.eid, f.eid, f.city FROM person p JOIN friend fr ON fr.person = p.eid"
        " JOIN person f ON f.eid = fr.friend WHERE p.name = 'Ivan' AND f.age > 50",
    "CityAggregates": "SELECT city, count(*), max(age) FROM person GROUP BY city",
    "ReportsToOne":
        "WITH RECURSIVE reports(eid) AS ("
        " SELECT p.eid FROM person m JOIN person p ON p.manager = m.eid WHERE m.pid = 1"
        " UNION SELECT p.eid FROM reports r JOIN person p ON p.manager = r.eid)"
        " SELECT eid FROM reports",
    "IvanPull":
        "SELECT p.eid, p.name, f.eid, f.name, f.age, g.name FROM person p"
        " LEFT JOIN friend fr ON fr.person = p.eid LEFT JOIN person f ON f.eid = fr.friend"
        " LEFT JOIN friend gr ON gr.person = f.eid LEFT JOIN person g ON g.eid = gr.friend"
        " WHERE p.name = 'Ivan' ORDER BY p.eid, fr.friend, gr.friend",
    "ReachableFromZero":
        "WITH RECURSIVE reach(eid) AS ("
        " SELECT fr.friend FROM person p JOIN friend fr ON fr.person = p.eid WHERE p.pid = 0"
        " UNION SELECT fr.friend FROM reach r JOIN friend fr ON fr.person = r.eid)"
        " SELECT eid FROM reach",
}


def open_sqlite(n: int) -> sqlite3.Connection:
    persons, friends = people_rows(n)
    connection = sqlite3.connect(":memory:")
    connection.executescript(SQLITE_SCHEMA)
    with connection:
        connection.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?, ?)", persons)
        connection.executemany("INSERT INTO friend VALUES (?, ?)", friends)
    connection.executescript(SQLITE_INDEXES)
    return connection


def assemble_pull(rows) -> list[dict]:
    """The nested maps of the pull from its join's rows, ordered by the three entity ids."""
    out: list[dict] = []
    person = friend = None
    last_p = last_f = None
    for p, name, f, f_name, f_age, g_name in rows:
        if p != last_p:
            last_p, last_f = p, None
            person = {"person/name": name}
            out.append(person)
        if f is None:
            continue
        if f != last_f:
            last_f = f
            friend = {"person/name": f_name, "person/age": f_age}
            person.setdefault("person/friend", []).append(friend)
        if g_name is not None:
            friend.setdefault("person/friend", []).append({"person/name": g_name})
    return out


def sqlite_runner(connection: sqlite3.Connection, name: str):
    sql = SQL[name]
    if name == "IvanPull":
        return lambda: assemble_pull(connection.execute(sql).fetchall())
    return lambda: connection.execute(sql).fetchall()


# ---- comparing answers ----

def canonical(value):
    """A hashable form with keyword keys as texts and vectors inside maps as multisets."""
    if isinstance(value, dict):
        return tuple(sorted((getattr(k, "value", k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(sorted((canonical(v) for v in value), key=repr))
    return value


def same_answer(name: str, ours, theirs) -> bool:
    if name == "IvanPull":
        return Counter(canonical(row[0]) for row in ours) == Counter(map(canonical, theirs))
    return Counter(map(tuple, ours)) == Counter(map(tuple, theirs))


# ---- the C++ programs ----

def run_cpp(program: Path, pattern: str, repetitions: int, min_time: float,
            *options: str) -> dict[str, float]:
    """Median real time in ms of every benchmark that `pattern` selects, by its name; `options`
    go to the program before the benchmark library's own."""
    completed = subprocess.run(
        [str(program), *options, f"--benchmark_filter={pattern}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
        capture_output=True, text=True, check=False)
    if completed.returncode != 0:
        sys.exit(f"{program.name} failed:\n{completed.stderr}")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    medians = {}
    for bench in json.loads(completed.stdout)["benchmarks"]:
        if bench.get("aggregate_name") == "median":
            if "error_occurred" in bench:
                sys.exit(f"{bench['run_name']}: {bench.get('error_message')}")
            medians[bench["run_name"]] = bench["real_time"] * scale[bench["time_unit"]]
    return medians


# ---- ours ----

# Each side is timed in bursts of runs back to back, after an untimed one, as the engine's column
# is timed: the mean of runs repeated back to back on a warm thread. A single run after a pause
# (the other side's turn, a full collection, a sleep) is slower than the runs that follow it for a
# while, by more than one warm-up takes away (IvanAges at 100,000 people: about 2.5 ms timed
# right after a collection and one warm-up, 1.5 ms in a run of calls), so one timed run would
# measure the pause rather than the query.

BURST_SECONDS = 0.05
BURST_RUNS = 20


async def timed_burst(operation) -> tuple[float, object]:
    """The mean milliseconds from the call until the awaited result is in hand, over runs back to
    back after an untimed one (at least one; more until BURST_SECONDS or BURST_RUNS), and the
    last result. Each answer is released outside the timing."""
    gc.collect()
    answer = await operation()
    total = 0.0
    runs = 0
    while True:
        del answer
        start = time.perf_counter()
        answer = await operation()
        total += time.perf_counter() - start
        runs += 1
        if total >= BURST_SECONDS or runs == BURST_RUNS:
            return total / runs * 1e3, answer


async def per_call_us(operation, calls: int, rounds: int) -> float:
    """Median over rounds of the mean time of `calls` sequential awaited calls, in µs."""
    means = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            await operation()
        means.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(means)


@dataclass
class Row:
    name: str
    rows: int = 0
    engine_ms: float = 0.0  # on the value loaded from the published snapshot
    in_memory_ms: float = 0.0  # on the value built in memory
    ours_ms: list[float] = field(default_factory=list)
    sqlite_ms: list[float] = field(default_factory=list)
    objects_ms: float = 0.0
    collector_pass_ms: float = 0.0


@dataclass
class SizeResult:
    people: int
    rows: list[Row]
    load: list[tuple[float, float, float]]
    one_row_us: float = 0.0
    stats_us: float = 0.0
    executor_us: float = 0.0
    engine_one_row_us: float | None = None
    connect_s: float = 0.0
    sqlite_load_s: float = 0.0
    # ms of a fixed loop on each processor of the run, before and after the size's phases.
    speeds: list[list[float]] = field(default_factory=list)


def processor_speeds() -> list[float]:
    """The best of two timings in ms of a fixed pure-Python loop on each processor the run may
    use, in their order. On a virtual machine these drift apart and back as the host's load moves
    (twice as slow on some for minutes), which no side's figure shows by itself."""
    allowed = os.sched_getaffinity(0)
    speeds = []
    try:
        for cpu in sorted(allowed):
            os.sched_setaffinity(0, {cpu})
            best = float("inf")
            for _ in range(2):
                start = time.perf_counter()
                total = 0
                for i in range(1_000_000):
                    total += i
                best = min(best, (time.perf_counter() - start) * 1e3)
            speeds.append(best)
    finally:
        os.sched_setaffinity(0, allowed)
    return speeds


async def measure_size(args, people: int, names: list[str]) -> SizeResult:
    from tavoro import _tavoro

    texts = query_texts()
    size_filter = f"/{people}(/|$)"
    alternatives = "|".join(names)
    result = SizeResult(people, [Row(name) for name in names], [os.getloadavg()])
    result.speeds.append(processor_speeds())
    start = time.perf_counter()
    connection = open_sqlite(people)
    result.sqlite_load_s = time.perf_counter() - start
    with tempfile.TemporaryDirectory(prefix="tavoro-pybench-") as work:
        data = Path(work) / "data"
        process, port = start_transactor(args.build, Path(work), "--storage-dir", str(data),
                                         "--people", str(people))
        try:
            engine = run_cpp(args.build / "bench" / "tavoro-bench-query",
                             f"^run_(loaded|people)_query/({alternatives}){size_filter}",
                             args.repetitions, args.min_time, "--storage-dir", str(data),
                             "--benchmark_enable_random_interleaving=true")
            floor = run_cpp(args.build / "bench" / "tavoro-bench-python_floor",
                            f"^((ObjectFloor|CollectorPass)/({alternatives})|OneRowEngine){size_filter}",
                            args.repetitions, args.min_time)
            result.engine_one_row_us = (floor[f"OneRowEngine/{people}"] * 1e3
                                        if f"OneRowEngine/{people}" in floor else None)
            for row in result.rows:
                row.engine_ms = engine[f"run_loaded_query/{row.name}/{people}"]
                row.in_memory_ms = engine[f"run_people_query/{row.name}/{people}"]
                row.objects_ms = floor[f"ObjectFloor/{row.name}/{people}/manual_time"]
                row.collector_pass_ms = floor[f"CollectorPass/{row.name}/{people}/manual_time"]
            result.load.append(os.getloadavg())
            start = time.perf_counter()
            peer = await _tavoro.connect_local([f"http://127.0.0.1:{port}"], database="people",
                                               direct_storage=True)
            result.connect_s = time.perf_counter() - start
            try:
                db = await peer.db()
                await run_queries(args, db, connection, texts, result)
                await measure_calls(args, db, result)
            finally:
                await peer.close()
        finally:
            process.terminate()
            process.wait()
    connection.close()
    result.load.append(os.getloadavg())
    result.speeds.append(processor_speeds())
    return result


async def run_queries(args, db, connection, texts, result: SizeResult) -> None:
    for row in result.rows:
        query = read_edn(texts[row.name])
        rules = RULES[row.name]
        inputs = (read_edn(texts[rules]),) if rules else ()

        async def ours(query=query, inputs=inputs):
            return await db.query(CURRENT, query, inputs)

        theirs = sqlite_runner(connection, row.name)

        async def theirs_awaitable(theirs=theirs):
            # Runs on the loop's thread without suspending: timed as the plain call.
            return theirs()

        # Warm-up: the first run builds the indexes the query reads, on either side.
        answer = await ours()
        expected = theirs()
        if not same_answer(row.name, answer, expected):
            sys.exit(f"{row.name} at {result.people:,} people: our rows differ from SQLite's")
        row.rows = len(answer)
        del answer, expected
        budget_start = time.perf_counter()
        for done in range(args.rounds):
            elapsed, answer = await timed_burst(ours)
            row.ours_ms.append(elapsed)
            del answer
            elapsed, answer = await timed_burst(theirs_awaitable)
            row.sqlite_ms.append(elapsed)
            del answer
            # At least three rounds; fewer than asked when a query is slow.
            if done >= 2 and time.perf_counter() - budget_start > args.budget:
                break


async def measure_calls(args, db, result: SizeResult) -> None:
    """Per-call cost of a one-row query, of a trivial pooled call, and of asyncio's own
    hand-off to a thread, for scale."""
    query = read_edn(ONE_ROW)
    rows = await db.query(CURRENT, query, ())
    assert len(rows) == 1, rows
    loop = asyncio.get_running_loop()
    calls = 300 if args.quick else 1000
    rounds = 3 if args.quick else 5
    result.one_row_us = await per_call_us(lambda: db.query(CURRENT, query, ()), calls, rounds)
    result.stats_us = await per_call_us(lambda: db.stats(CURRENT), calls, rounds)
    result.executor_us = await per_call_us(lambda: loop.run_in_executor(None, int), calls,
                                           rounds)


# ---- the report ----

def print_size(result: SizeResult) -> None:
    loads = ", ".join(f"{one:.1f}" for one, _, _ in result.load)
    print(f"\n== {result.people:,} people (1-minute load before/between/after phases: {loads};"
          f" connect {result.connect_s:.2f} s, SQLite load {result.sqlite_load_s:.1f} s)")
    before, after = ("/".join(f"{ms:.0f}" for ms in speeds) for speeds in result.speeds)
    print(f"processor speed, ms of a fixed loop on each processor of the run: before {before},"
          f" after {after}")
    handoff_ms = result.stats_us / 1e3
    header = (f"{'query':<19}{'rows':>8}{'in-mem':>9}{'engine':>10}{'Python':>10}{'Py/eng':>8}"
              f"{'target':>8}{'floor':>9}{'adjusted':>10}{'met':>5}{'pass':>9}{'SQLite':>10}{'SQL/Py':>8}"
              f"{'met':>5}")
    print(header)
    print("-" * len(header))
    for row in result.rows:
        ours = statistics.median(row.ours_ms)
        theirs = statistics.median(row.sqlite_ms)
        target = TARGETS[row.name] * row.engine_ms
        floor = row.objects_ms + handoff_ms
        adjusted = (row.engine_ms + floor) * 1.2 if row.engine_ms + floor > target else None
        met = ours <= (adjusted if adjusted is not None else target)
        mark = "*" if floor > target else " "
        beats = "-" if row.name == "ReachableFromZero" else ("yes" if ours < theirs else "NO")
        print(f"{row.name:<19}{row.rows:>8,}{row.in_memory_ms:>9.3f}{row.engine_ms:>10.3f}"
              f"{ours:>10.3f}{ours / row.engine_ms:>7.2f}x{TARGETS[row.name]:>7.1f}x{floor:>9.3f}"
              f"{f'{adjusted:.3f}' if adjusted is not None else '-':>10}{mark}"
              f"{'yes' if met else 'NO':>4}{row.collector_pass_ms:>9.3f}{theirs:>10.3f}{theirs / ours:>7.2f}x{beats:>5}")
    engine = (f"{result.engine_one_row_us:.1f} µs" if result.engine_one_row_us is not None
              else "not measured at this size")
    print(f"one-row query through Python: {result.one_row_us:.1f} µs per call (engine alone,"
          f" parse included: {engine}); awaited stats: {result.stats_us:.1f} µs;"
          f" asyncio run_in_executor of a no-op: {result.executor_us:.1f} µs")


def print_legend(rounds: int) -> None:
    print(f"""
Times in ms, medians (Python and SQLite: of up to {rounds} alternating rounds, each the mean of a
burst of runs back to back after an untimed one, as the engine's repetitions are; C++: of
repetitions).
engine: tavoro-bench-query on the value loaded from the snapshot that the Python side reads
(run_loaded_query); in-mem: the same program on the value built in memory from the same data
(run_people_query), for comparison only. Python: Db.query through a local connection, call to
result. target: the ratio the engine is allowed. floor: the answer's Python objects made by
bare interpreter calls (tavoro-bench-python_floor) plus one awaited stats call (the pool
hand-off). adjusted: (engine + floor) * 1.2, given only where engine + floor exceeds the ratio
target (* where the floor alone does); met: Python within the adjusted target where there is
one, else the ratio target. pass: the collector's pass over the floor's objects once they are
made (tavoro-bench-python_floor's CollectorPass), which the floor leaves out: a conversion
pauses the collector while it builds the answer, and the collector makes that one pass over the
answer when it next runs, within the call.
SQLite: the same query through sqlite3 with the answer assembled as described in this program's
docstring; SQL/Py above 1 means we are faster, required for all but ReachableFromZero.""")


def parse_cpus(text: str) -> set[int]:
    cpus: set[int] = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("build", nargs="?", default="build", type=Path)
    parser.add_argument("--people", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--reachable-people", type=int, default=2000,
                        help="size for ReachableFromZero (0: skip it)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and repetitions: a rough table in less time")
    parser.add_argument("--cpus", type=parse_cpus, default=None,
                        help="run every side on these processors only (e.g. 1-3,6): the engine's"
                             " program, the Python side and SQLite inherit one affinity, so that"
                             " no side gets faster processors than another")
    args = parser.parse_args()
    args.build = args.build.resolve()
    args.rounds = 3 if args.quick else 7
    args.repetitions = 3 if args.quick else 5
    args.min_time = 0.1 if args.quick else 0.3
    # Seconds of alternating rounds per query before stopping at the third or later.
    args.budget = 5.0 if args.quick else 30.0
    return args


def main() -> None:
    args = parse_arguments()
    if args.cpus is not None:
        # Before any thread or child process starts: all of them inherit it.
        os.sched_setaffinity(0, args.cpus)
    sys.path.insert(0, str(args.build / "python"))
    affinity = sorted(os.sched_getaffinity(0))
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs, this run on"
          f" {len(affinity)} ({','.join(map(str, affinity))}); SQLite {sqlite3.sqlite_version};"
          f" Python {sys.version.split()[0]}")
    plan = []
    if args.reachable_people:
        plan.append((args.reachable_people, ["ReachableFromZero"]))
    five = [name for name, _, _ in QUERIES if name != "ReachableFromZero"]
    plan.extend((people, five) for people in args.people)
    for people, names in plan:
        print_size(asyncio.run(measure_size(args, people, names)))
    print_legend(args.rounds)


if __name__ == "__main__":
    main()
