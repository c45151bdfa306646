# Thin wrapper around CMake; everything is built in $(BUILD).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# No test may hang a run: one without a time bound of its own gets 15 minutes.
CTEST = ctest --output-on-failure --timeout 900 -j $(JOBS)
# A run of ctest in a build folder, with the arguments given, that ends with
# the tests that skipped and their reasons, keeping ctest's status.
CTEST_AND_SKIPS = $(CTEST) $(1) -O Testing/ctest.log; status=$$?; \
  $(CURDIR)/tests/skipped_tests.sh Testing/ctest.log Testing/Temporary/LastTest.log; exit $$status

.PHONY: all configure test test-asan fuzz demo install windows test-windows deb test-deb clean python format format-check

# Configures only when the build folder has no cache yet; `make configure`
# configures again (for new CMAKE_FLAGS, say).
all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && $(call CTEST_AND_SKIPS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (the
# 4.5 GiB movie, the install test, which builds uninstrumented programs
# against the library, and the checks of the Debian packages are left out).
test-asan:
	$(MAKE) all BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DRIVLET_SANITIZE=ON $(CMAKE_FLAGS)"
	cd build-asan && $(call CTEST_AND_SKIPS,-LE 'large|install|package')

# Fuzzes each libFuzzer target for FUZZ_SECONDS, starting from its corpus in
# tests/fuzz/corpus; new inputs go to build-fuzz/corpus, not into the tree.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = jpeg_dims jpeg_stream writer exif_time reader wav
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRIVLET_FUZZ=ON -DRIVLET_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/crashes/$$t && \
	  build-fuzz/bin/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crashes/$$t/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

# Cross-builds for 64-bit Windows into build-windows/ (stilvar.exe, librivlet.dll
# with its import library, librivlet_static.a), with MinGW-w64.
windows:
	$(MAKE) all BUILD=build-windows \
	  CMAKE_FLAGS="-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DRIVLET_LINUX_BUILD=$(abspath $(BUILD)) $(CMAKE_FLAGS)"

# The Windows build's checks, run under Wine against the Linux build.
test-windows: all windows
	cd build-windows && $(call CTEST_AND_SKIPS)

# Converts the bundled sample frames into demo.avi, building the library and
# stilvar only (make test builds the rest).
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target stilvar -j $(JOBS)
	$(BUILD)/bin/stilvar demo.avi examples/frames/frame%03d.jpg 10

# Installs under $(PREFIX): make install PREFIX=$$HOME/.local
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages, built from a copy of the tree (dpkg-buildpackage writes
# them into the folder above the tree it builds), end up in build-deb/.
deb:
	rm -rf build-deb
	mkdir -p build-deb/src
	tar --anchored --exclude='./build*' --exclude=./.git --exclude=./demo.avi -cf - . | tar -C build-deb/src -xf -
	cd build-deb/src && dpkg-buildpackage -us -uc -b -j$(JOBS)
	rm -rf build-deb/src

# The checks of the packages in build-deb/ (lintian, contents, an unpacked run).
test-deb: all
	cd $(BUILD) && $(CTEST) -L package

# The C and C++ sources under git, laid out by .clang-format (clang-format
# 14); format-check changes nothing and fails where a file differs.
FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h' ':!:tests/fuzz/corpus')
format:
	clang-format -i $(FORMAT_FILES)
format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-windows build-deb

# The Python module, built in the tree ($(BUILD)/python/site) for the tests.
python: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target rivlet_python -j $(JOBS)
