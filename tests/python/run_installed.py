"""Installs the package from the checkout into a fresh virtual environment and runs the Python
suites against that installed copy.

    run_installed.py SOURCE_DIR VENV_DIR [pytest arguments...]

The environment shares the system's site packages, so pytest and the build tools come from the
system and nothing is downloaded. TAVORO_BUILD_DIR, when set, is the CMake build directory that
the install builds the module in (see setup.py). Exits with pytest's exit code.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path


def main(argv):
    source, venv = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    python = venv / "bin" / "python"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # only the installed copy may be found
    env.update(PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-index", "--no-deps", str(source)], check=True, env=env, cwd=source)
    env["TAVORO_EXPECT_PACKAGE_DIR"] = str(venv)
    tests = source / "tests" / "python"
    result = subprocess.run([str(python), "-m", "pytest", str(tests), *argv[3:]], env=env,
                            cwd=venv)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
