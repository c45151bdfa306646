#!/usr/bin/env bash
# The Windows build under Wine against the Linux build: the same bytes for the
# demo conversion, for a movie past 2 GiB written through the DLL and for a
# conversion in a folder with non-ASCII characters; a second run over an
# existing output; an output that is one of the frames (also through a hard
# link) still refused; camera folders and capture times; the rivlet tool's
# repair, extract and make.
# Arguments: the Windows build folder, the Linux build folder, the source folder.
set -euo pipefail
win=$1 linux=$2 source=$3
wine=$(command -v wine64 || command -v wine) || { echo "wine is not installed" >&2; exit 1; }
export WINEDEBUG=-all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wstilvar() { "$wine" "$win/bin/stilvar.exe" "$@"; }
lstilvar() { "$linux/bin/stilvar" "$@"; }
same() { cmp -s "$1" "$2" || fail "$3: the Windows and Linux movies differ"; }

# The DLL exports exactly the three functions, and the programs need no
# MinGW runtime DLL beside them.
objdump=$(command -v x86_64-w64-mingw32-objdump) || fail "x86_64-w64-mingw32-objdump is not installed"
exports=$("$objdump" -p "$win/bin/librivlet.dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && /^\t\[/ { print $NF; next } { table = 0 }' |
  sort | tr '\n' ' ')
[ "$exports" = "rivl_add_frame rivl_close rivl_open " ] || fail "librivlet.dll exports: $exports"
for program in "$win/bin/librivlet.dll" "$win/bin/stilvar.exe" "$win/bin/rivlet.exe"; do
  needs=$("$objdump" -p "$program" | awk '/DLL Name:/ { print $3 }' | grep -v -i -x -E 'kernel32.dll|msvcrt.dll|librivlet.dll' || true)
  [ -z "$needs" ] || fail "$(basename "$program") needs $needs"
done

# The demo conversion.
wstilvar "$work/win.avi" "$source/examples/frames/frame%03d.jpg" 10 > "$work/win.log" \
  || fail "demo conversion under Wine: $(tail -n 3 "$work/win.log")"
lstilvar "$work/linux.avi" "$source/examples/frames/frame%03d.jpg" 10 > /dev/null
same "$work/win.avi" "$work/linux.avi" "demo"
grep -q "^Wrote 50 frames" "$work/win.log" || fail "demo: no closing line"

# Again over the existing output.
wstilvar "$work/win.avi" "$source/examples/frames/frame%03d.jpg" 10 > /dev/null \
  || fail "a second conversion over an existing output failed"
same "$work/win.avi" "$work/linux.avi" "demo run twice"

# A folder with non-ASCII characters, frames and output inside it.
folder="$work/Ünï 日本"
mkdir "$folder"
cp "$source"/examples/frames/frame00{0..9}.jpg "$folder/"
for f in "$folder"/frame*.jpg; do mv "$f" "${f/frame/ä-}"; done
wstilvar "$folder/película.avi" "$folder/ä-%03d.jpg" 10 > "$work/uni.log" \
  || fail "conversion in a non-ASCII folder: $(tail -n 3 "$work/uni.log")"
lstilvar "$work/uni-linux.avi" "$folder/ä-%03d.jpg" 10 > /dev/null
same "$folder/película.avi" "$work/uni-linux.avi" "non-ASCII folder"
wstilvar --subtitles --time file "$folder/día.avi" "$folder/ä-%03d.jpg" 10 > "$work/uni-srt.log" \
  || fail "subtitles in a non-ASCII folder: $(tail -n 3 "$work/uni-srt.log")"
[ -f "$folder/día.srt" ] || fail "subtitles in a non-ASCII folder: no día.srt"

# An output that is one of the frames, by its name or through a hard link.
cp "$source"/examples/frames/frame00{0..2}.jpg "$work/"
before=$(md5sum "$work"/frame00{0..2}.jpg)
ln "$work/frame001.jpg" "$work/link.avi"
for out in "$work/frame002.jpg" "$work/link.avi"; do
  if wstilvar "$out" "$work/frame%03d.jpg" 10 > "$work/own.log"; then
    fail "$out, one of the frames, was written"
  fi
  grep -q "^Output file is one of the input frames" "$work/own.log" || fail "$out: $(tail -n 1 "$work/own.log")"
done
[ "$(md5sum "$work"/frame00{0..2}.jpg)" = "$before" ] || fail "an input frame changed"

# A glob (no shell expands it on Windows) and a list give the demo's bytes.
wstilvar "$work/glob.avi" "$source/examples/frames/frame*.jpg" 10 > "$work/glob.log" \
  || fail "glob under Wine: $(tail -n 3 "$work/glob.log")"
same "$work/glob.avi" "$work/linux.avi" "glob"
( cd "$source/examples/frames" && for i in $(seq -f '%03g' 0 49); do printf 'frame%s.jpg\r\n' "$i"; done ) > "$work/frames.txt"
cp "$source"/examples/frames/frame*.jpg "$work/" 2>/dev/null
wstilvar --list "$work/frames.txt" "$work/list.avi" 10 > "$work/list.log" \
  || fail "list under Wine: $(tail -n 3 "$work/list.log")"
same "$work/list.avi" "$work/linux.avi" "list"

# Camera folders and capture times: wildcards in folder names, ** and a
# folder as the input, times from names on the timeline, --sort time and
# --every, each the same bytes as the Linux build's.
card="$work/card/DCIM"
mkdir -p "$card/100CANON/sub" "$card/101CANON"
cp "$source/examples/frames/frame000.jpg" "$card/100CANON/IMG_20261221_100009.JPG"
cp "$source/examples/frames/frame001.jpg" "$card/100CANON/IMG_20261221_100000.JPG"
cp "$source/examples/frames/frame002.jpg" "$card/100CANON/sub/2026-12-21_10-00-04.250.jpg"
cp "$source/examples/frames/frame003.jpg" "$card/101CANON/IMG_20261221_100002_500.jpg"
cp "$source/examples/frames/frame004.jpg" "$card/101CANON/IMG_20261221_100007.JPG"
i=0
for args in "$card/*/IMG_*" "$work/card/**/IMG_*" "$card/100CANON" \
            "--time name --sort time --speed 2 $work/card/**" "--every 2 --time name --speed 1 $card/*/*"; do
  read -r -a words <<< "$args"
  i=$((i + 1))
  wstilvar "${words[@]:0:${#words[@]}-1}" "$work/card-win-$i.avi" "${words[-1]}" 10 > "$work/card.log" \
    || fail "camera folders under Wine ($args): $(tail -n 3 "$work/card.log")"
  lstilvar "${words[@]:0:${#words[@]}-1}" "$work/card-linux-$i.avi" "${words[-1]}" 10 > /dev/null
  same "$work/card-win-$i.avi" "$work/card-linux-$i.avi" "camera folders ($args)"
done

# A stream of images piped into standard input (binary mode) gives the
# demo's bytes.
cat "$source"/examples/frames/frame*.jpg | "$wine" "$win/bin/stilvar.exe" "$work/stream.avi" - 10 > "$work/stream.log" \
  || fail "stream under Wine: $(tail -n 3 "$work/stream.log")"
same "$work/stream.avi" "$work/linux.avi" "stream from standard input"

# An existing file that is no AVI movie is kept, unless --force is given.
printf 'my thesis\n' > "$work/thesis.txt"
status=0
wstilvar "$work/thesis.txt" "$source/examples/frames/frame%03d.jpg" 10 > "$work/safe.log" || status=$?
[ "$status" = 1 ] && grep -q "exists and is not an AVI movie; use --force to replace it" "$work/safe.log" \
  || fail "a text file as the output: status $status"
[ "$(cat "$work/thesis.txt")" = "my thesis" ] || fail "the text file was changed"
wstilvar --force "$work/thesis.txt" "$source/examples/frames/frame%03d.jpg" 10 > /dev/null || fail "--force failed"
same "$work/thesis.txt" "$work/linux.avi" "--force over a text file"

# A huge width in the pattern is refused before any name is formatted (it
# used to overflow the stack), and a wrong count of arguments is status 1.
for pattern in "$work/f%2147483646d.jpg" "$work/f%010000000d.jpg"; do
  status=0
  timeout 120 "$wine" "$win/bin/stilvar.exe" "$work/huge.avi" "$pattern" 10 > "$work/huge.log" || status=$?
  [ "$status" = 1 ] || fail "$pattern: status $status"
  tail -n 2 "$work/huge.log" | tr -d '\r' | tr '\n' '|' | grep -q -x 'Illegal filename pattern|the number would not fit in a file name|' \
    || fail "$pattern: $(tail -n 2 "$work/huge.log")"
done
status=0
wstilvar "$work/x.avi" "$work/frame%03d.jpg" > "$work/args.log" || status=$?
[ "$status" = 1 ] && grep -q "^Three arguments are needed" "$work/args.log" || fail "two arguments: status $status"

# rivlet: a repair of the demo movie cut in a frame, and an extract of it,
# give the Linux build's bytes.
head -c 150000 "$work/linux.avi" > "$work/cut.avi"
"$wine" "$win/bin/rivlet.exe" repair "$work/cut.avi" "$work/fixed-win.avi" > "$work/repair.log" \
  || fail "rivlet repair under Wine: $(tail -n 3 "$work/repair.log")"
"$linux/bin/rivlet" repair "$work/cut.avi" "$work/fixed-linux.avi" > /dev/null || fail "rivlet repair on Linux failed"
same "$work/fixed-win.avi" "$work/fixed-linux.avi" "rivlet repair"
mkdir "$work/frames-win" "$work/frames-linux"
"$wine" "$win/bin/rivlet.exe" extract "$work/fixed-win.avi" "$work/frames-win/f%03d.jpg" > "$work/extract.log" \
  || fail "rivlet extract under Wine: $(tail -n 3 "$work/extract.log")"
"$linux/bin/rivlet" extract "$work/fixed-linux.avi" "$work/frames-linux/f%03d.jpg" > /dev/null \
  || fail "rivlet extract on Linux failed"
diff -r "$work/frames-win" "$work/frames-linux" > /dev/null || fail "rivlet extract: the Windows and Linux files differ"
[ -f "$work/frames-win/f026.jpg" ] || fail "rivlet extract under Wine wrote no f026.jpg"

# rivlet make: a movie and a folder of frames joined at an NTSC rate, cut by
# time, the same bytes as on Linux.
"$wine" "$win/bin/rivlet.exe" make --rate 29.97 --from 0.5 "$work/made-win.avi" "$work/fixed-win.avi" \
  "$source/examples/frames" > "$work/make.log" || fail "rivlet make under Wine: $(tail -n 3 "$work/make.log")"
"$linux/bin/rivlet" make --rate 29.97 --from 0.5 "$work/made-linux.avi" "$work/fixed-win.avi" \
  "$source/examples/frames" > /dev/null || fail "rivlet make on Linux failed"
same "$work/made-win.avi" "$work/made-linux.avi" "rivlet make"

# Past 2 GiB through the DLL: 64-bit offsets, OpenDML segments.
if [ "$(df --output=avail -k "$work" | tail -n 1)" -lt $((6 * 1024 * 1024)) ]; then
  echo "less than 6 GB free: the movie past 2 GiB is left out"
else
  "$wine" "$win/bin/big_movie.exe" "$work/big-win.avi" 2600 || fail "big_movie under Wine failed"
  "$linux/bin/big_movie" "$work/big-linux.avi" 2600 || fail "big_movie on Linux failed"
  same "$work/big-win.avi" "$work/big-linux.avi" "movie of 2.6 GiB"
  rm -f "$work/big-win.avi" "$work/big-linux.avi"
fi
echo "windows checks passed"
