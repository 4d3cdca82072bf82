"""Shared setup of the Python suites.

The suites run against whichever ``tavoro`` package is importable: the build tree's (CTest puts
``<build>/python`` on PYTHONPATH) or an installed copy. When TAVORO_EXPECT_PACKAGE_DIR is set, the
run fails at once unless the package comes from under that directory, so that a suite never
passes against some other copy by accident.
"""

import os
from pathlib import Path

import pytest


def pytest_configure(config):
    expected = os.environ.get("TAVORO_EXPECT_PACKAGE_DIR")
    if not expected:
        return
    import tavoro

    found = Path(tavoro.__file__).resolve()
    if not found.is_relative_to(Path(expected).resolve()):
        raise pytest.UsageError(f"tavoro imported from {found}, expected under {expected}")
