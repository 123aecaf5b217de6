# Kestrelshrink: `make run` builds and starts the program, `make test` builds and runs the tests.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup configure build test test-cpp test-asan run bench clean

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

clean:
	rm -rf build
