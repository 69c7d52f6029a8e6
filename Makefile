# Thin verbs over CMake presets. `make demo` and `make test` work on a fresh machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Compiler cache hits across checkouts in other folders (worktrees, fresh clones).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 300

.PHONY: deps build test test-dev test-asan demo bench fuzz soak package clean

deps:
	@scripts/install-deps slurm proxies interop bench

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# Every test, in the debug build and under ASan + UBSan.
test: deps
	scripts/run-tests

# A Debian package of a release build: build/release/kav_VERSION_ARCH.deb (dependencies
# declared; scripts/package-test installs it into a scratch root and removes it).
package: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target kav kav_docs
	cd build/release && cpack -G DEB

demo: deps
	scripts/demo

bench: deps
	scripts/bench

# Every fuzz target for FUZZ_S seconds (default 30), corpus kept in fuzz/corpus/.
fuzz: deps
	scripts/run-fuzz

# The long tests: the fault harness's long form and the CTest tests labelled "soak".
soak: deps
	scripts/run-soak

clean:
	rm -rf build
