# Every entry point installs what it needs first, so each is one command on a
# fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build test unit-asan run bench format clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Every test of the release build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: build unit-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -L unit -j $(JOBS)

unit-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON -DVARNEL_UNIT_ONLY=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit-tests

run: build
	scripts/dev-run

# Benchmarks print their figures and ratios; they are not part of `make test`.
bench: build
	scripts/install-deps bench
	$(BUILD)/bench/store_bench
	/usr/bin/python3 bench/http/run.py

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
