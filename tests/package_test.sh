#!/usr/bin/env bash
# Checks the Debian packages that `make deb` left in build-deb/: lintian on
# the .changes, each package's files, and the packages unpacked (never
# installed) into a scratch folder, where the packaged stilvar converts the
# sample frames to the same bytes as the build tree's, C programs build
# against the packaged headers and libraries through pkg-config and CMake,
# and the Python module, when there is one, imports and writes the same movie.
# Arguments: the build-deb folder, the source folder, the build tree's stilvar,
# the project's version. Exit 77: skipped.
set -euo pipefail
debs=$1 source=$2 stilvar=$3 version=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [ "${CI:-}" = true ] && fail "$* (required under CI)"
  echo "$*; skipping"; exit 77
}

for tool in dpkg-deb dpkg-architecture lintian readelf pkg-config cc cmake; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$(find "$debs" -maxdepth 1 -name "stilvar_*_$arch.changes" 2>/dev/null | head -n 1 || true)
[ -n "$changes" ] || skip "no stilvar_*_$arch.changes in $debs (run make deb first)"
# The packages carry the version of the source (debian/changelog follows it).
deb_version=$(sed -n 's/^Version: //p' "$changes")
[ "$deb_version" = "$version" ] || fail "the packages are version $deb_version, the source $version"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
libdir=$root/usr/lib/$triplet

# The Python module is packaged once it is in the tree.
packages=(librivlet1 librivlet-dev stilvar)
if [ -f "$source/python/setup.py" ] || [ -f "$source/python/pyproject.toml" ]; then
  packages+=(python3-rivlet)
  grep -q '^Package: python3-rivlet$' "$source/debian/control" \
    || fail "python/ holds the Python module, but debian/control builds no python3-rivlet (see the notes there)"
fi

# lintian: no error and no warning (overrides, each with its reason, live in
# debian/*.lintian-overrides).
lintian --fail-on error,warning "$changes" || fail "lintian found errors or warnings"

# The .changes names exactly these packages and their debug symbols.
expected_debs=$(for p in "${packages[@]}"; do
  echo "${p}_${version}"
  [ "$p" = librivlet-dev ] || echo "${p}-dbgsym_${version}"
done | sort)
actual_debs=$(awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f && $5 ~ /\.deb$/ { print $5 }' "$changes" \
  | sed 's/_[^_]*\.deb$//' | sort)
[ "$actual_debs" = "$expected_debs" ] || fail "the .changes holds
$actual_debs
instead of
$expected_debs"

# Each package's files and links (folders left out), against what it must hold.
expected_files() {
  case $1 in
    librivlet1) cat <<EOF ;;
/usr/lib/$triplet/librivlet.so.1
/usr/lib/$triplet/librivlet.so.$version
EOF
    librivlet-dev) cat <<EOF ;;
/usr/include/rivlet.h
/usr/include/rivlet_version.h
/usr/lib/$triplet/cmake/rivlet/rivletConfig.cmake
/usr/lib/$triplet/cmake/rivlet/rivletConfigVersion.cmake
/usr/lib/$triplet/cmake/rivlet/rivletTargets-none.cmake
/usr/lib/$triplet/cmake/rivlet/rivletTargets.cmake
/usr/lib/$triplet/librivlet.so
/usr/lib/$triplet/librivlet_static.a
/usr/lib/$triplet/pkgconfig/rivlet-static.pc
/usr/lib/$triplet/pkgconfig/rivlet.pc
/usr/share/doc/librivlet-dev/examples/append_avi.c
/usr/share/doc/librivlet-dev/examples/write_avi.c
EOF
    stilvar) cat <<EOF ;;
/usr/bin/rivlet
/usr/bin/stilvar
/usr/share/man/man1/rivlet.1.gz
/usr/share/man/man1/stilvar.1.gz
EOF
  esac
  printf '/usr/share/doc/%s/%s\n' "$1" changelog.gz "$1" copyright
}
for p in "${packages[@]}"; do
  deb=$debs/${p}_${version}_$arch.deb
  actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort)
  if [ "$p" = python3-rivlet ]; then
    # Its file names follow the module's build; everything but the
    # documentation is in the system Python's module folder.
    stray=$(grep -v -e '^/usr/lib/python3/dist-packages/' -e "^/usr/share/doc/$p/" <<<"$actual" || true)
    [ -z "$stray" ] || fail "$p holds files outside the Python module folder:
$stray"
  else
    diff -u <(expected_files "$p" | sort) <(echo "$actual") || fail "$p does not hold the expected files"
  fi
  dpkg-deb -x "$deb" "$root"
done

# No packaged program or library carries an RPATH or RUNPATH (lintian lets
# $ORIGIN ones pass): they find the library in the system's folders.
while IFS= read -r -d '' file; do
  found=$(readelf -d "$file" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)' || true)
  [ -z "$found" ] || fail "${file#"$root"} carries $found"
done < <(find "$root" -type f -print0)

# Exactly the three exported functions, in the symbols file that programs
# built against the library take their dependency from.
symbols=$(dpkg-deb --ctrl-tarfile "$debs/librivlet1_${version}_$arch.deb" \
  | tar -xOf - ./symbols | awk '/^ / { print $1 }')
[ "$symbols" = "$(printf 'rivl_add_frame@Base\nrivl_close@Base\nrivl_open@Base')" ] \
  || fail "the symbols file lists: $symbols"

# The reference movie: the sample frames converted by the build tree's stilvar.
frames=("$source"/examples/frames/frame0{00..49}.jpg)
"$stilvar" "$work/reference.avi" "$source/examples/frames/frame%03d.jpg" 10 >/dev/null \
  || fail "the build tree's stilvar failed"

# Runs a program with the unpacked library first on its path; it must not
# reach a librivlet of the system.
run_unpacked() {
  local found
  found=$(LD_LIBRARY_PATH=$libdir ldd "$1" | awk '$1 == "librivlet.so.1" { print $3 }')
  [ -z "$found" ] || [ "$found" = "$libdir/librivlet.so.1" ] || fail "$1 loads $found"
  LD_LIBRARY_PATH=$libdir "$@"
}
same_movie() { # movie, what wrote it
  cmp -s "$work/reference.avi" "$1" || fail "$2 wrote other bytes than the build tree's stilvar"
}

run_unpacked "$root/usr/bin/stilvar" "$work/stilvar.avi" "$source/examples/frames/frame%03d.jpg" 10 >/dev/null \
  || fail "the packaged stilvar failed"
same_movie "$work/stilvar.avi" "the packaged stilvar"
# The packaged rivlet takes the movie's frames back out.
mkdir "$work/frames"
"$root/usr/bin/rivlet" extract "$work/stilvar.avi" "$work/frames/f%03d.jpg" >/dev/null \
  || fail "the packaged rivlet failed"
cmp -s "$work/frames/f049.jpg" "$source/examples/frames/frame049.jpg" || fail "the packaged rivlet wrote other bytes"

# The packaged example, built through pkg-config against the unpacked tree
# (the .pc files find their prefix from where they lie), with the shared
# library and with the static one.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
example=$root/usr/share/doc/librivlet-dev/examples/write_avi.c
for pc in rivlet rivlet-static; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -o "$work/$pc" "$example" $(pkg-config --cflags --libs $pc) \
    || fail "the example does not build through pkg-config $pc"
  run_unpacked "$work/$pc" "$work/$pc.avi" 320 240 10 "${frames[@]}" >/dev/null || fail "$pc: the example failed"
  same_movie "$work/$pc.avi" "the example linked through $pc"
done
if LD_LIBRARY_PATH=$libdir ldd "$work/rivlet-static" | grep -q librivlet; then
  fail "the example linked through rivlet-static loads librivlet"
fi

# The CMake package from the unpacked tree, by a project that knows only C.
mkdir "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(rivlet 1 REQUIRED)
add_executable(program "$example")
target_link_libraries(program PRIVATE rivlet::rivlet)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" \
  >/dev/null || fail "find_package(rivlet) in the unpacked tree failed"
cmake --build "$work/consumer/build" >/dev/null || fail "the CMake build against the unpacked tree failed"
run_unpacked "$work/consumer/build/program" "$work/cmake.avi" 320 240 10 "${frames[@]}" >/dev/null \
  || fail "the example built with CMake failed"
same_movie "$work/cmake.avi" "the example built with CMake"

# The Python module from the unpacked tree.
if [[ " ${packages[*]} " == *" python3-rivlet "* ]]; then
  PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir python3 - "$root" "$work/python.avi" \
      "${frames[@]}" <<'PY' || fail "the packaged Python module failed"
import sys
import rivlet

root, out, frames = sys.argv[1], sys.argv[2], sys.argv[3:]
if not rivlet.__file__.startswith(root):
    sys.exit(f"rivlet was imported from {rivlet.__file__}")
with rivlet.Writer(out, 320, 240, 10) as writer:
    for name in frames:
        with open(name, "rb") as frame:
            writer.add_frame(frame.read())
PY
  same_movie "$work/python.avi" "the packaged Python module"
fi

echo "package test passed"
