"""A type checker reads the package as its users' code sees it: the example and a file that uses
every public name pass `mypy --strict` against whichever copy of the package the suites run on
(the build tree's or an installed one)."""

import os
import site
import subprocess
import sys
from pathlib import Path

import tavoro

SOURCE = Path(__file__).resolve().parents[2]
CHECKED = [SOURCE / "examples" / "quickstart.py",
           SOURCE / "tests" / "python" / "typecheck" / "public_names.py"]


def test_the_example_and_every_public_name_pass_mypy_strict(tmp_path):
    package_root = Path(tavoro.__file__).resolve().parent.parent
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # An installed copy is found through the interpreter's site packages (the package is marked
    # typed); the build tree's only through MYPYPATH, which must not name a site directory.
    if str(package_root) not in map(str, (Path(p).resolve() for p in site.getsitepackages())):
        env["MYPYPATH"] = str(package_root)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), "--python-executable", sys.executable,
         *map(str, CHECKED)],
        capture_output=True, text=True, env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 2 source files" in result.stdout
