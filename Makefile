# Debian's interpreter is the one with Debian's python3-* packages; build and test
# against the same one.
DEFAULT_PYTHON := $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || command -v python3)
PYTHON ?= $(DEFAULT_PYTHON)
# Any other interpreter (make test PYTHON=.../python3.13) builds in a folder of its own.
PYTHON_VERSION = $(shell $(PYTHON) -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
BUILD_DIR ?= $(if $(filter $(DEFAULT_PYTHON),$(PYTHON)),build,build-py$(PYTHON_VERSION))
# ON: every interpreter internal gives way to its public-API path (runtime/internals.h).
PUBLIC_API_ONLY ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The checked builds: sanitizers, and the debug interpreter's reference counts.
ASAN_DIR ?= build-asan
DBG_DIR ?= build-dbg
PYTHON_DBG ?= /usr/bin/python3.11-dbg
SANITIZE ?= address,undefined
SAN_CXX ?= $(shell command -v clang++ || echo g++)
# ThreadSanitizer: GCC's (clang 14's runtime crashes when preloaded into the
# interpreter here), over the tests whose calls run on the worker threads.
TSAN_DIR ?= build-tsan
TSAN_CXX ?= g++
TSAN_TESTS ?= tests/test_threads.py tests/test_pool.py tests/test_maptexture.py \
  tests/test_maptile.py tests/test_particle_arrays.py
# Examples per property test: `quick` for make test, `check` for the checked builds.
FUZZ_CHECK ?= check

.PHONY: all build deps test bench bench-public bench-instructions demo docs-pictures check-asan check-tsan check-refs clean

all: build

deps:
	@PYTHON=$(PYTHON) tools/ensure-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) \
	  -DPUBLIC_API_ONLY=$(PUBLIC_API_ONLY) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# An interpreter without pytest gets Debian's pure-Python test packages (tools/test-packages).
test: build
	PYTHONPATH=$(BUILD_DIR)/python$$(tools/test-packages $(PYTHON) $(BUILD_DIR)/test-packages) \
	  $(PYTHON) -m pytest -q tests

# Native functions against the plain Python they replace; e.g.
# make bench BENCH_ARGS="--json new.json --compare old.json". Then the bake against
# gdaldem (BAKE_BENCH_ARGS=--huge adds 32768^2), and on a cluster against the local
# bake (CLUSTER_BENCH_ARGS="--size 4096 --reps 5"); then the viewer's first picture, tiles
# and effects stream (VIEW_BENCH_ARGS="--size 8192 --grid").
bench: build
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/bench.py $(BENCH_ARGS)
	$(PYTHON) bench/bake_bench.py $(BAKE_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/cluster.py $(CLUSTER_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/view_bench.py $(VIEW_BENCH_ARGS)

# What the public-API-only build costs: the bench on the default build, then on that
# one, each case's ratio to the plain Python compared.
PUBLIC_DIR ?= build-public
bench-public: build
	@$(MAKE) --no-print-directory build BUILD_DIR=$(PUBLIC_DIR) PUBLIC_API_ONLY=ON
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/bench.py --json $(BUILD_DIR)/bench.json $(BENCH_ARGS)
	PYTHONPATH=$(PUBLIC_DIR)/python $(PYTHON) bench/bench.py --json $(PUBLIC_DIR)/bench.json \
	  --compare $(BUILD_DIR)/bench.json --report-only $(BENCH_ARGS)

# The same comparison in instructions (callgrind), which the machine's load leaves alone.
bench-instructions: build
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/instructions.py $(BENCH_ARGS)

# The two demo commands on their bundled defaults; the pictures land in out/.
demo: build
	@mkdir -p out
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m emberland.bake -o out/terrain.png
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -m emberland.preview --gif out/effects.gif --sheet out/effects-sheet.png
	@echo "Pictures: $(CURDIR)/out/terrain.png $(CURDIR)/out/effects.gif $(CURDIR)/out/effects-sheet.png"

# The README shows the pictures of make demo.
docs-pictures: demo
	cp out/terrain.png out/effects.gif docs/

check-asan: deps
	@CXX=$(SAN_CXX) cmake -S . -B $(ASAN_DIR) -DPython3_EXECUTABLE=$(PYTHON) \
	  -DSANITIZE=$(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	CXX=$(SAN_CXX) FUZZ_PROFILE=$(FUZZ_CHECK) PYTHONPATH=$(ASAN_DIR)/python \
	  tools/sanitized $(PYTHON) -m pytest -q tests

check-tsan: deps
	@CXX=$(TSAN_CXX) cmake -S . -B $(TSAN_DIR) -DPython3_EXECUTABLE=$(PYTHON) \
	  -DSANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	CXX=$(TSAN_CXX) SANITIZER=thread PYTHONPATH=$(TSAN_DIR)/python \
	  tools/sanitized $(PYTHON) -m pytest -q $(TSAN_TESTS)

# Debug build against the debug interpreter's own headers: its assertions run, and
# the leak hunt's reference counts are exact.
check-refs: deps
	@cmake -S . -B $(DBG_DIR) -DPython3_EXECUTABLE=$(PYTHON_DBG) \
	  -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(DBG_DIR) -j $(JOBS)
	@status=0; \
	PYTHONPATH=$(DBG_DIR)/python $(PYTHON_DBG) -m pytest -q tests || status=1; \
	PYTHONPATH=$(DBG_DIR)/python $(PYTHON_DBG) tests/leak_hunt.py || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(DBG_DIR) build-py* build-public
