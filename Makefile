# Entry points: `make test` (install what is missing, build, run every test),
# `make build`, `make sanitize` (both test suites under AddressSanitizer and
# UndefinedBehaviorSanitizer), `make kernel-test` (chosen launch tests on Debian 12's kernel
# line), `make format-check`, `make bench`, `make fuzz`, `make example`.
BUILD     ?= build
PYTHON    := /usr/bin/python3
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test ctest pytest kernel-test sanitize format-check bench fuzz example clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

ctest:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest:
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q bindings/burrowkit-python/tests

test: deps build ctest pytest

kernel-test: deps build
	scripts/kernel-lane $(BUILD)

sanitize: deps
	JOBS=$(JOBS) scripts/sanitize $(BUILD)-sanitize

format-check:
	scripts/check-format

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBURROWKIT_BENCH=ON \
	      -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	for b in $(BUILD)-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

fuzz: deps
	scripts/run-fuzz $(BUILD)-fuzz

example: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/quickstart.py

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-sanitize
