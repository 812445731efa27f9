# Every entry point installs what it needs first, so each is one command on a
# fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows

.PHONY: deps build windows test unit-asan run deb fuzz fuzz-smoke bench format format-check clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# varnel-agent.exe and varnelctl.exe (and the stand-in tools of the Wine
# tests), cross-built with mingw-w64; libzip is built once into the build
# folder from Debian's source package.
windows: deps
	scripts/build-libzip-mingw $(WINDOWS_BUILD)/deps
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Every test of the release build (the Wine tests of the Windows programs
# among them), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: format-check build windows unit-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -L unit -j $(JOBS)

unit-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON -DVARNEL_UNIT_ONLY=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit-tests

run: build
	scripts/dev-run

# The server as a Debian package, $(BUILD)/varnel-server_<version>_amd64.deb,
# with no lintian error or warning. Builds only what the package holds.
deb: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target varnel-server deb-files
	rm -f $(BUILD)/varnel-server_*.deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error,warning $(BUILD)/varnel-server_*.deb

# libFuzzer targets, built with clang in a build folder of their own.
fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each fuzz target for a bounded time (about three minutes in all); any crash,
# leak or sanitizer report fails.
fuzz-smoke: fuzz
	fuzz/smoke $(FUZZ_BUILD)

# Benchmarks print their figures and ratios; they are not part of `make test`.
bench: build
	scripts/install-deps bench
	$(BUILD)/bench/store_bench
	$(BUILD)/bench/bundle_bench
	$(BUILD)/bench/settings_bench
	/usr/bin/python3 bench/http/run.py
	/usr/bin/python3 bench/agent/run.py
	/usr/bin/python3 bench/varnelctl/run.py
	VARNEL_BIN=$(BUILD)/bin node bench/console/run.mjs
	/usr/bin/python3 bench/fleet/run.py
	VARNEL_BIN=$(BUILD)/bin /usr/bin/python3 bench/crash/run.py

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Fails on any C++ file that the committed .clang-format would change.
format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD) build-fuzz
