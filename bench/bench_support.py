"""What the Python benchmarks share: the test transactor program and the machine's description."""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path


def start_transactor(build: Path, work: Path, *options: str,
                     deadline_s: float = 300.0) -> tuple[subprocess.Popen, int]:
    """Starts the build's test transactor on loopback with `options` and gives it and its port.
    Exits the benchmark when the program ends or has not said its port within `deadline_s`."""
    port_file = work / "port"
    program = build / "tests" / "support" / "transactor" / "tavoro-test-transactor-server"
    process = subprocess.Popen(
        [str(program), "--listen", "127.0.0.1:0", "--port-file", str(port_file), *options],
        stdout=subprocess.DEVNULL)
    give_up = time.monotonic() + deadline_s
    while process.poll() is None and time.monotonic() < give_up:
        if port_file.exists() and port_file.read_text().strip():
            return process, int(port_file.read_text())
        time.sleep(0.1)
    process.kill()
    sys.exit("the test transactor did not start")


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"
