#!/usr/bin/env bash
# Installs ./python into a fresh virtual environment as the README says,
# offline, then writes a movie with it. Arguments: the Python interpreter, the
# source tree. Exit 77: skipped (no venv/pip), except under CI=true.
set -euo pipefail
python=$1 root=$2
if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  if [ "${CI:-}" = true ]; then echo "python3-venv is required under CI but is not installed"; exit 1; fi
  echo "python3-venv is not installed; skipping"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of what the build reads, so that the tree stays clean.
mkdir -p "$work/src"
cp -r "$root/CMakeLists.txt" "$root/jpeg" "$root/writer" "$root/reader" "$root/platform" "$root/python" "$work/src/"
rm -rf "$work/src/python/build" "$work/src/python/"*.egg-info
cd "$work/src"
"$python" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install -q --no-build-isolation ./python
cd "$work"
"$work/venv/bin/python" - "$root/examples/frames/frame000.jpg" <<'PY'
import fractions, importlib.metadata, os, sys
import rivlet
metadata = importlib.metadata.metadata("rivlet")
assert metadata["License"] == "MIT", metadata["License"]
assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier"), metadata.get_all("Classifier")
here = os.path.dirname(rivlet.__file__)
assert here.startswith(sys.prefix), here  # the installed one, not a tree's
frame = open(sys.argv[1], "rb").read()
with rivlet.Writer("out.avi", *rivlet.jpeg_size(frame), fractions.Fraction(30000, 1001)) as w:
    for _ in range(3):
        w.add_frame(frame)
assert w.fps == fractions.Fraction(30000, 1001)
assert os.path.getsize("out.avi") > 3 * len(frame)
assert os.path.exists(os.path.join(here, "_rivlet.pyi")) and os.path.exists(os.path.join(here, "py.typed"))
print("installed rivlet", rivlet.__version__, "library", rivlet.library_version)
PY
