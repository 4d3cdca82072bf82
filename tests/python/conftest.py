"""Shared setup of the Python suites.

The suites run against whichever ``tavoro`` package is importable: the build tree's (CTest puts
``<build>/python`` on PYTHONPATH) or an installed copy. When TAVORO_EXPECT_PACKAGE_DIR is set, the
run fails at once unless the package comes from under that directory, so that a suite never
passes against some other copy by accident.
"""

import os
from pathlib import Path

import pytest

from server_programs import ServerProgram, program, transactor_program


def pytest_configure(config):
    expected = os.environ.get("TAVORO_EXPECT_PACKAGE_DIR")
    if not expected:
        return
    import tavoro

    found = Path(tavoro.__file__).resolve()
    if not found.is_relative_to(Path(expected).resolve()):
        raise pytest.UsageError(f"tavoro imported from {found}, expected under {expected}")


@pytest.fixture
def transactor(tmp_path):
    """The test transactor on loopback, seeded; its catalog names filesystem storage in
    `transactor.data_dir` (`make_store` puts an empty store there). `endpoint` is what
    connect_local takes."""
    server = transactor_program(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def peer_server():
    """The test peer server on loopback: query streams are held until cancelled, DbStats
    answers at once. `endpoint` is what connect_remote takes."""
    server = ServerProgram([program("TAVORO_TEST_PEER_SERVER")])
    server.endpoint = server.target
    yield server
    server.stop()
