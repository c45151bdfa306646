#!/usr/bin/env bash
# skipped_tests.sh against the ctest that runs it: a scratch project whose
# tests skip as ours do (a script's status 77, a GoogleTest skip) and one
# that passes; each skipped test is named with its reason, the passing one
# not at all. Arguments: skipped_tests.sh.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.16)
project(skips NONE)
enable_testing()
add_test(NAME script_skips COMMAND sh -c "echo 'a first line'; echo 'no widget here; skipping'; exit 77")
set_tests_properties(script_skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest_skips COMMAND sh -c "printf '%s\n' '[ RUN      ] t.x' 'f.cpp:3: Skipped' 'widget is not installed' '[  SKIPPED ] t.x (0 ms)' '[  PASSED  ] 0 tests.'")
set_tests_properties(gtest_skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND sh -c "echo fine")
END
cmake -S "$work" -B "$work/build" > /dev/null
cd "$work/build"
ctest -O Testing/ctest.log > /dev/null
out=$("$script" Testing/ctest.log Testing/Temporary/LastTest.log)
expected="
Tests that did not run, and why:
  gtest_skips: widget is not installed
  script_skips: no widget here; skipping"
if [ "$(printf '%s\n' "$out" | sort)" != "$(printf '%s\n' "$expected" | sort)" ]; then
  echo "FAIL: got:"; printf '%s\n' "$out"; echo "expected:"; printf '%s\n' "$expected"; exit 1
fi
echo "skipped tests named with their reasons"
