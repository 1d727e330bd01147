# Debian's interpreter is the one with Debian's python3-* packages; build and test
# against the same one.
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || command -v python3)
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build deps test demo docs-pictures clean

all: build

deps:
	@PYTHON=$(PYTHON) tools/ensure-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m pytest -q tests

# The two demo commands on their bundled defaults; the pictures land in out/.
demo: build
	@mkdir -p out
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m emberland.bake -o out/terrain.png
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m emberland.preview --gif out/effects.gif --sheet out/effects-sheet.png
	@echo "Pictures: $(CURDIR)/out/terrain.png $(CURDIR)/out/effects.gif $(CURDIR)/out/effects-sheet.png"

# The README shows the pictures of make demo.
docs-pictures: demo
	cp out/terrain.png out/effects.gif docs/

clean:
	rm -rf $(BUILD_DIR)
