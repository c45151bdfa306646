"""Runs the module's pytest suite; exit 77 (skipped) where pytest is missing,
except under CI=true, where that is a failure. Output of C code (a sanitizer's
report) goes straight to standard error, not into pytest's capture."""
import os
import sys

try:
    import pytest
except ImportError:
    if os.environ.get("CI") == "true":
        print("pytest (python3-pytest) is required under CI but is not installed")
        sys.exit(1)
    print("pytest (python3-pytest) is not installed; skipping")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "--capture=sys", os.path.dirname(os.path.abspath(__file__))] + sys.argv[1:]))
