#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would:
# the installed stilvar, the manual page, the public header on its own and
# with the README's C code, the C example built through pkg-config and through
# find_package(rivlet), and C programs linked with the static library both
# ways, one of them with globals of common names.
# Arguments: the build folder, the source folder, the riff_check program.
set -euo pipefail
build=$1 source=$2 riff_check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
frames=("$source"/examples/frames/frame00{0..9}.jpg)

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name librivlet.so.1 | head -n 1)")
[ -n "$libdir" ] || fail "librivlet.so.1 not installed"
for f in bin/stilvar include/rivlet.h share/man/man1/stilvar.1 share/doc/rivlet/examples/write_avi.c; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for f in librivlet.so librivlet_static.a pkgconfig/rivlet.pc pkgconfig/rivlet-static.pc cmake/rivlet/rivletConfig.cmake \
         cmake/rivlet/rivletConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "$f not installed in the library folder"
done
[ "$(readlink "$libdir/librivlet.so")" = librivlet.so.1 ] || fail "development link is not librivlet.so -> librivlet.so.1"

# The installed converter finds its library with no environment variable.
(cd "$work" && env -u LD_LIBRARY_PATH "$prefix/bin/stilvar" sample.avi \
    "$source/examples/frames/frame%03d.jpg" 10 >/dev/null) || fail "installed stilvar failed"
"$riff_check" "$work/sample.avi" >/dev/null || fail "installed stilvar wrote a bad movie"

# The manual page renders without warnings.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/stilvar.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
fi

# The public header compiles on its own as C99 and as C++.
echo '#include <rivlet.h>' > "$work/header.c"
cc -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" "$work/header.c" \
  || fail "rivlet.h does not compile as C99"
c++ -x c++ -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" "$work/header.c" \
  || fail "rivlet.h does not compile as C++"

# Every C block of the README and the documents compiles against the installed header.
awk -v dir="$work" '/^```c$/ { n++; file = dir "/readme" n ".c"; next } /^```$/ { file = "" } file { print > file }' \
  "$source/README.md" "$source"/docs/*.md
ls "$work"/readme*.c >/dev/null 2>&1 || fail "the documentation has no C block"
for f in "$work"/readme*.c; do
  cc -std=c99 -Wall -Wextra -pedantic -Werror -c -o "$f.o" -I"$prefix/include" "$f" \
    || fail "the documentation's $(basename "$f") does not compile"
done

# The static-only functions are declared for static users only: with the
# shared library a call to one is a compile-time error.
cat > "$work/static_only.c" <<'C'
#include <rivlet.h>
#include <stdio.h>

/* Writes one frame and one audio chunk at 29.97 frames a second. */
int main(int argc, char **argv)
{
    static const unsigned char data[101] = {0xFF, 0xD8};
    rivl_audio audio = {1, 8, 8000};
    rivl_writer *w = argc == 2 ? rivl_open(argv[1], 16, 16, "MJPG", 10, &audio) : NULL;
    if (w == NULL)
        return 1;
    rivl_set_framerate(w, 29.97f);
    rivl_add_frame(w, data, (int32_t)sizeof data);
    rivl_add_audio(w, data, (int32_t)sizeof data);
    return rivl_close(w) == 0 ? 0 : 1;
}
C
if cc -std=c99 -Werror=implicit-function-declaration -c -o "$work/shared_user.o" -I"$prefix/include" \
    "$work/static_only.c" 2>/dev/null; then
  fail "rivl_add_audio is declared for users of the shared library"
fi

check_movie() { # program, output name
  env -u LD_LIBRARY_PATH "$1" "$work/$2" 320 240 10 "${frames[@]}" >/dev/null || fail "$1 failed"
  out=$("$riff_check" "$work/$2") || fail "$2: $out"
  [ "$out" = "frames=10 audio_chunks=0" ] || fail "$2: $out"
}

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/write_avi_pc" "$source/examples/write_avi.c" \
  $(pkg-config --cflags --libs rivlet) -Wl,-rpath,"$libdir" || fail "pkg-config build failed"
check_movie "$work/write_avi_pc" pc.avi

# A CMake project that knows only C and links one target of the package.
cmake_consumer() { # folder, source, target
  mkdir "$work/$1"
  cat > "$work/$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project($1 C)
find_package(rivlet 1 REQUIRED)
add_executable(program "$2")
target_link_libraries(program PRIVATE $3)
CMAKE
  cmake -S "$work/$1" -B "$work/$1/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null \
    || fail "find_package(rivlet) for $3 failed"
  cmake --build "$work/$1/build" >/dev/null || fail "the C-only CMake build against $3 failed"
}

# find_package(rivlet)
cmake_consumer consumer "$source/examples/write_avi.c" rivlet::rivlet
check_movie "$work/consumer/build/program" cmake.avi

check_static() { # program, output name
  "$1" "$work/$2" || fail "$1 failed"
  out=$("$riff_check" "$work/$2") || fail "$2: $out"
  [ "$out" = "frames=1 audio_chunks=1" ] || fail "$2: $out"
}

# The static library from C: through rivlet-static.pc ...
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/static_pc" "$work/static_only.c" \
  $(pkg-config --cflags --libs rivlet-static) || fail "pkg-config static build failed"
check_static "$work/static_pc" static_pc.avi

# ... and through a CMake project that knows only C.
cmake_consumer static_consumer "$work/static_only.c" rivlet::rivlet_static
check_static "$work/static_consumer/build/program" static_cmake.avi

# The static library defines no name but its rivl_ functions: a C program
# with globals of common names (some of them the library's internal ones)
# links with it and runs.
{
  echo 'int out_sys = 1, out_sys_default = 2, complete = 3, append = 4, cut_back = 5, fail = 6;'
  echo 'int start_segment = 7, add_chunk = 8, refresh_header = 9, out_open = 10, make_buffer = 11;'
  sed 's/^int main(/static int write_movie(/' "$work/static_only.c"
  echo 'int main(int argc, char **argv)'
  echo '{'
  echo '    return out_sys + out_sys_default + complete + append + cut_back + fail + start_segment + add_chunk +'
  echo '                   refresh_header + out_open + make_buffer == 66 ? write_movie(argc, argv) : 1;'
  echo '}'
} > "$work/common_names.c"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -fno-common -o "$work/common_names" "$work/common_names.c" \
  $(pkg-config --cflags --libs rivlet-static) || fail "a C program with globals of common names does not link"
check_static "$work/common_names" common_names.avi

# The append example, linked with the static library alone, puts five frames
# after the 40 of a movie of the installed stilvar.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/append_avi" "$source/examples/append_avi.c" \
  $(pkg-config --cflags --libs rivlet-static) || fail "the append example does not build"
mkdir "$work/forty"
cp "$source"/examples/frames/frame0{00..39}.jpg "$work/forty/"
(cd "$work" && env -u LD_LIBRARY_PATH "$prefix/bin/stilvar" forty.avi "$work/forty/frame%03d.jpg" 10 >/dev/null) \
  || fail "installed stilvar failed"
"$work/append_avi" "$work/forty.avi" "$source"/examples/frames/frame04{0..4}.jpg || fail "the append example failed"
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/rivlet" info "$work/forty.avi") || fail "forty.avi: $out"
grep -q "^Stream 0: video MJPG 320x240, 10/1 frames per second, 45 frames," <<<"$out" || fail "forty.avi after the append: $out"

echo "install test passed"
