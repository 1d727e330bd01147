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

.PHONY: all build build-dir deps test bench bench-all bench-public bench-instructions demo docs-pictures check-asan check-tsan check-refs clean

all: build

deps:
	@PYTHON=$(PYTHON) tools/ensure-deps

build: deps
	@JOBS=$(JOBS) tools/cmake-build $(BUILD_DIR) $(PYTHON) -DPUBLIC_API_ONLY=$(PUBLIC_API_ONLY)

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

# bench.py on Debian's interpreter and on every other one the suite runs on
# (tools/other-interpreters), each built as make test builds it: one table of the
# speed-ups, an interpreter a column, with the targets.
bench-all: build
	@set -e; jsons=; for python in $(DEFAULT_PYTHON) $$(tools/other-interpreters); do \
	  $(MAKE) --no-print-directory build PYTHON=$$python >/dev/null; \
	  dir=$$($(MAKE) --no-print-directory -s build-dir PYTHON=$$python); \
	  echo "bench on $$python" >&2; \
	  PYTHONPATH=$$dir/python $$python bench/bench.py --json $$dir/bench-all.json $(BENCH_ARGS) >/dev/null; \
	  jsons="$$jsons $$dir/bench-all.json"; \
	done; $(DEFAULT_PYTHON) bench/table.py $$jsons

build-dir:
	@echo $(BUILD_DIR)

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

# A checked build and its tests: $(call checked,DIR,CXX (empty: the default),PYTHON,
# CMAKE OPTIONS,TEST COMMAND); the tests run whether or not the build is new.
define checked
@$(if $(2),CXX=$(2) )JOBS=$(JOBS) tools/cmake-build $(1) $(3) $(4)
$(if $(2),CXX=$(2) )PYTHONPATH=$(1)/python $(5)
endef

check-asan: deps
	$(call checked,$(ASAN_DIR),$(SAN_CXX),$(PYTHON),-DSANITIZE=$(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo,\
	  FUZZ_PROFILE=$(FUZZ_CHECK) tools/sanitized $(PYTHON) -m pytest -q tests)

check-tsan: deps
	$(call checked,$(TSAN_DIR),$(TSAN_CXX),$(PYTHON),-DSANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo,\
	  SANITIZER=thread tools/sanitized $(PYTHON) -m pytest -q $(TSAN_TESTS))

# Debug build against the debug interpreter's own headers: its assertions run, and
# the leak hunt's reference counts are exact.
check-refs: deps
	$(call checked,$(DBG_DIR),,$(PYTHON_DBG),-DCMAKE_BUILD_TYPE=Debug,\
	  sh -c 'status=0; $(PYTHON_DBG) -m pytest -q tests || status=1; \
	  $(PYTHON_DBG) tests/leak_hunt.py || status=1; exit $$status')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(DBG_DIR) build-py* build-public
