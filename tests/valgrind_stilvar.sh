#!/usr/bin/env bash
# Runs stilvar on the sample frames under valgrind: no invalid access, no leak.
# Arguments: the stilvar program, the sample frames folder. Exit 77: skipped.
set -u
if ! command -v valgrind >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "valgrind is required under CI but is not installed"; exit 1; fi
  echo "valgrind is not installed; skipping"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Frames missing the cache are read through io_uring, whose fills of memory
# valgrind does not see: read them into the cache first.
cat "$2"/frame*.jpg >/dev/null
valgrind -q --leak-check=full --errors-for-leak-kinds=all --error-exitcode=1 \
  "$1" "$work/out.avi" "$2/frame%03d.jpg" 10 >/dev/null
