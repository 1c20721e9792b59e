# The whole set-up is `make demo` and `make test`; each installs what is missing first, and only
# what it needs (tools/install-deps.sh --list TARGET names it).
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
RELEASE_BUILDS ?= build-release-gcc build-release-clang
# make install: PREFIX is where the programs go, DESTDIR an optional staging root.
PREFIX ?= /usr/local
DESTDIR ?=
# Seconds each fuzz target runs inside `make test`, and with `make fuzz`.
FUZZ_TIME ?= 10
FUZZ_LONG_TIME ?= 600
# Runs in a row of the GlusterFS board test within `make test`.
CLUSTER_RUNS ?= 3
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Each build is a preset of CMakePresets.json (cmake --preset NAME does the same by hand); the
# project's own presets stop on any warning, a plain cmake configure only shows them.
# CMake's build runs make inside make: without this every step says which directory it entered.
MAKEFLAGS += --no-print-directory

.PHONY: all deps deps-build deps-demo deps-install deps-package deps-release deps-fuzz deps-bench \
  deps-test build programs build-asan test test-normal test-asan test-fuzz test-cluster test-cluster3 \
  cluster-soak build-fuzz \
  demo bench fuzz release install package release-build clean

all: build

# Everything every command needs, as CI installs it.
deps: deps-test

DEPS_TARGETS = deps-build deps-demo deps-install deps-package deps-release deps-fuzz deps-bench \
  deps-test
$(DEPS_TARGETS): deps-%:
	@tools/install-deps.sh $*

# The door and the stand-in with the whole test suite.
build: deps-test
	@cmake --preset normal -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# The door and the stand-in alone, in the same build directory: a first configure leaves the
# test suite out (its libraries are test-only packages); a directory that has it keeps it.
programs: deps-build
	@cmake --preset normal -B $(BUILD) \
	  $$([ -f $(BUILD)/CMakeCache.txt ] || echo -DFENWOLD_TESTS=OFF) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target fenwold fenwold-admin fenwold-host

build-asan: deps-test
	@cmake --preset asan -B $(ASAN_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# The whole suite: a short run of the fuzz targets, then the tests in a normal build, the board
# on a GlusterFS volume, the board on three machines (its short set), and the tests under the
# sanitizers.
test: test-fuzz test-normal test-cluster test-cluster3 test-asan

test-normal: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The board on a GlusterFS volume mounted twice; one line says why when it cannot run here.
test-cluster: build
	@for run in $$(seq $(CLUSTER_RUNS)); do echo "GlusterFS board: run $$run of $(CLUSTER_RUNS)"; $(BUILD)/tests/test_cluster || exit 1; done

# The board on three GlusterFS servers and three clients, each a network and mount namespace of
# its own, with faults on the links: a short set here, every schedule in cluster-soak (the hold
# cases 10 times each). One line says why when it cannot run here.
test-cluster3: build
	@python3 tests/cluster3/three_machines.py --build $(BUILD) --set short

cluster-soak: build
	@python3 tests/cluster3/three_machines.py --build $(BUILD) --set soak

test-asan: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS)

# The budgets: each figure measured on this machine, beside its goal.
bench: deps-bench
	@cmake --preset bench -B $(BENCH_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j$(JOBS) --target fenwold-bench
	@$(BENCH_BUILD)/fenwold-bench

# The fuzz targets: clang, libFuzzer and the sanitizers, in a configuration of their own.
build-fuzz: deps-fuzz
	@cmake --preset fuzz -B $(FUZZ_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz-targets

test-fuzz: build-fuzz
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

fuzz: build-fuzz
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_LONG_TIME)

# The demo shows the build's output only when the build fails.
demo: deps-demo
	@log=$$(mktemp); \
	if $(MAKE) programs >"$$log" 2>&1; then rm -f "$$log"; \
	else cat "$$log"; rm -f "$$log"; exit 1; fi
	@tools/demo.sh $(BUILD)

# Release builds with GCC and with clang, as a distribution builds: -O3, the project's warnings.
release: deps-release
	@set -e; for cc in gcc clang; do \
	  preset=release; [ $$cc = gcc ] || preset=release-$$cc; \
	  dir=build-release-$$cc; \
	  echo "Release build with $$cc in $$dir"; \
	  cmake --preset $$preset -B $$dir $(CMAKE_FLAGS) >/dev/null; \
	  cmake --build $$dir -j$(JOBS); \
	done

# The Release build that make install and make package ship: no tests, hardened, stripped when
# installed.
release-build:
	@cmake --preset package -B $(PACKAGE_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j$(JOBS)

# The door, the stand-in, their manual pages and documents under $(DESTDIR)$(PREFIX).
install: deps-install
	@$(MAKE) release-build
	@DESTDIR="$(DESTDIR)" cmake --install $(PACKAGE_BUILD) --prefix "$(PREFIX)" --strip

# The Debian packages, from the same Release build: fenwold (the door and the stand-in) of the
# door's version, libdkit-dev of the kit's (a CPack run of its own).
package: deps-package
	@$(MAKE) release-build
	@cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null && \
	  cpack -G DEB --config CPackConfig-libdkit-dev.cmake >/dev/null
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) $(RELEASE_BUILDS)
