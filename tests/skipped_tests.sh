#!/usr/bin/env bash
# After a ctest run: the tests that did not run, each with its reason, taken
# from its own output (GoogleTest's skip message, or a script's last line).
# Arguments: ctest's log (ctest -O) and its Testing/Temporary/LastTest.log.
set -euo pipefail
summary=$1 details=$2
[ -f "$summary" ] && [ -f "$details" ] || exit 0

# "	219 - package.debian_packages (Skipped)" after "did not run:"
names=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1/p' "$summary")
[ -n "$names" ] || exit 0

echo
echo "Tests that did not run, and why:"
while IFS= read -r name; do
  reason=$(awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Test: / {
      sub(/^[0-9]+\/[0-9]+ Test: /, "")
      mine = ($0 == name); output = 0
      if (mine) { reason = ""; gtest = 0; skip = 0 }
      next
    }
    !mine { next }
    /^<end of output>$/ { mine = 0; next }
    /^Output:$/ { output = 1; next }
    !output || /^-+$/ { next }
    /: Skipped$/ { if (!gtest) reason = ""; skip = 1; gtest = 1; next }
    /^\[  SKIPPED \]/ { skip = 0; next }
    skip { reason = reason (reason == "" ? "" : "; ") $0; next }
    !gtest && NF { reason = $0 }
    END { print reason }
  ' "$details")
  echo "  $name: ${reason:-(no reason given)}"
done <<< "$names"
