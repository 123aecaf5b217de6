# Kestrelshrink: `make run` builds and starts the program, `make test` builds and runs the tests.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup configure build test test-cpp test-asan run bench fuzz clean

setup:
	@bash setup/setup.sh

configure:
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup
	@$(MAKE) --no-print-directory build
	@bash tests/run-all.sh $(BUILD_DIR)

test-asan: setup
	@$(MAKE) --no-print-directory build PRESET=asan
	@ctest --test-dir build/asan --output-on-failure -j 4

run: setup
	@$(MAKE) --no-print-directory build PRESET=release
	@bash setup/run.sh build/release

bench: setup
	@$(MAKE) --no-print-directory build PRESET=release
	@bash bench/run.sh build/release

# libFuzzer harnesses (clang); not part of `make test`. FUZZ_SECONDS per target, FUZZ_JOBS at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3
fuzz: setup
	@FUZZ_JOBS=$(FUZZ_JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
