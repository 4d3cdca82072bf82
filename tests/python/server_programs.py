"""The build's test server programs, each started for one test and steered through its standard
input: the test transactor (tavoro-test-transactor-server) and the test peer server
(tavoro-test-peer-server-program). Their paths come from TAVORO_TEST_TRANSACTOR and
TAVORO_TEST_PEER_SERVER; a test that needs one is skipped when its variable is not set.

The control commands (tests/support/grpc/server_control.hpp) let a test read every call the
server saw, with its "authorization" value, and wait for calls or their cancellation without
sleeping.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
from pathlib import Path

import pytest

SUBSCRIBE = "/tavoro.v1.Transactor/Subscribe"
TRANSACT = "/tavoro.v1.Transactor/Transact"
GET_STORAGE_INFO = "/tavoro.v1.Catalog/GetStorageInfo"
PEER_QUERY = "/tavoro.v1.PeerServer/Query"
PEER_DB_STATS = "/tavoro.v1.PeerServer/DbStats"


def program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} names no test server program")
    return path


class ServerProgram:
    """One running server program; `target` is what it printed as its address."""

    def __init__(self, command: list[str]):
        self._lock = threading.Lock()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"{command[0]} did not start: {line!r}")
        self.target = line.removeprefix("listening on ").strip()

    def _ask(self, command: str) -> str:
        with self._lock:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline().strip()

    def calls(self) -> list[dict]:
        """Every call so far: {"method", "authorization", "cancelled"}, in arrival order."""
        return json.loads(self._ask("calls"))

    def count(self, method: str) -> int:
        return sum(call["method"] == method for call in self.calls())

    def wait(self, method: str, count: int, cancelled: bool = False) -> None:
        """Blocks until `count` calls of `method` arrived (or were cancelled); the server gives
        up after 30 s. Async tests call it through asyncio.to_thread, since a cancellation can
        only reach the server while their loop runs."""
        command = f"wait {method} {count}" + (" cancelled" if cancelled else "")
        answer = self._ask(command)
        assert answer == "ok", f"{command}: {answer}"

    def stop(self) -> None:
        # The end of its input stops the server.
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


# What the test transactor holds before a test starts, unless a test seeds it otherwise: one
# attribute and one team.
SEED = """
[[{:db/ident :team/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}]
 [{:db/id "team" :team/name "Platform"}]]
"""


def transactor_program(tmp_path: Path, seed: str = SEED, protect: str | None = None,
                       publish: str | None = None) -> ServerProgram:
    """The test transactor on loopback, seeded, its catalog naming filesystem storage in
    `data_dir`; `endpoint` is what connect_local takes. `protect` (EDN) installs protection
    classes before the seed, whose protected values are then sealed under their keys; `publish`
    names a database whose snapshot after the seed goes into the store there, after which the
    transactor no longer serves the reports up to it."""
    (tmp_path / "seed.edn").write_text(seed)
    data_dir = tmp_path / "data"
    command = [program("TAVORO_TEST_TRANSACTOR"), "--seed", str(tmp_path / "seed.edn"),
               "--storage-dir", str(data_dir), "--control", "yes"]
    if protect is not None:
        (tmp_path / "protect.edn").write_text(protect)
        command += ["--protect", str(tmp_path / "protect.edn")]
    if publish is not None:
        command += ["--publish", publish]
    server = ServerProgram(command)
    server.endpoint = f"http://{server.target}"
    server.data_dir = data_dir
    return server


def make_store(data_dir: Path) -> None:
    """An empty filesystem store where the test transactor's catalog says it is."""
    for part in ("blobs", "roots"):
        (data_dir / "store" / part).mkdir(parents=True, exist_ok=True)


def record_loop_errors() -> list:
    """What the running loop's exception handler receives from now on (a test's calls must leave
    it empty)."""
    seen: list = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: seen.append(context))
    return seen
