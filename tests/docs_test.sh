#!/usr/bin/env bash
# The README fits a first read and every link in it and in docs/ leads to a file that is there:
# at most 300 lines, at least three topic documents linked, each relative link found.
set -u
source=${1:?usage: docs_test.sh SOURCE_DIR}
status=0
fail() { echo "FAIL: $*"; status=1; }

lines=$(wc -l < "$source/README.md")
[ "$lines" -le 300 ] || fail "README.md has $lines lines (at most 300)"

docs=$(grep -o '](docs/[^)#]*' "$source/README.md" | sed 's/^](//' | sort -u)
[ "$(printf '%s\n' "$docs" | grep -c '\.md$')" -ge 3 ] || fail "README.md links fewer than three documents in docs/"

# Every relative link of the README and the documents, anchors left off, names a file of the tree.
for f in "$source/README.md" "$source"/docs/*.md; do
  dir=$(dirname "$f")
  for link in $(grep -o '](\([^)]*\))' "$f" | sed 's/^](//; s/)$//; s/#.*//' | grep -v -E '^(https?:|mailto:|$)'); do
    [ -e "$dir/$link" ] || fail "${f#"$source"/} links $link, which is not there"
  done
done
[ $status -eq 0 ] && echo "docs: README.md $lines lines, links found"
exit $status
