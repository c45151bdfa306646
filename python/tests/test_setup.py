"""setup.py says in one line what this Python lacks to build the module."""
import os
import subprocess
import sys

import pytest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "setup.py")

# The setuptools and wheel that setup.py finds, faked in a child
RUN = """
import runpy, sys
import setuptools
setuptools.__version__ = sys.argv[1]
if sys.argv[2] == "no-wheel":
    sys.modules["wheel"] = None  # import wheel fails
setup = sys.argv[3]
sys.argv = ["setup.py", sys.argv[4]]
runpy.run_path(setup, run_name="__main__")
"""

# (setuptools version, wheel, command, the line on standard error or None)
CASES = [
    ("60.2.0", "wheel", "--version", "it lacks setuptools>=61 (it has 60.2.0)"),
    ("65.5.0", "no-wheel", "dist_info", "it lacks the wheel package (its setuptools 65.5.0 needs it for a wheel)"),
    ("65.5.0", "no-wheel", "bdist_wheel", "it lacks the wheel package"),
    ("65.5.0", "no-wheel", "--version", None),  # no wheel is made
]


@pytest.mark.parametrize("version,wheel,command,line", CASES, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_setup_names_what_is_missing(version, wheel, command, line):
    pytest.importorskip("setuptools")
    done = subprocess.run([sys.executable, "-c", RUN, version, wheel, SETUP, command], capture_output=True,
                          text=True, cwd=os.path.dirname(SETUP), timeout=120)
    if line is None:
        assert done.returncode == 0, done.stderr
        assert "cannot build" not in done.stderr
    else:
        assert done.returncode == 1
        assert done.stderr.count("\n") == 1 and "cannot build the module" in done.stderr, done.stderr
        assert line in done.stderr
        assert "/usr/bin/python3 with python3-setuptools and python3-wheel" in done.stderr
