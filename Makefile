# Debian's interpreter is the one with Debian's python3-* packages; build and test
# against the same one.
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || command -v python3)
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build deps test clean

all: build

deps:
	@PYTHON=$(PYTHON) tools/ensure-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m pytest -q tests

clean:
	rm -rf $(BUILD_DIR)
