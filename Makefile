# The whole set-up is `make demo` and `make test`; each installs what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs inside `make test`, and with `make fuzz`.
FUZZ_TIME ?= 10
FUZZ_LONG_TIME ?= 600
# Runs in a row of the GlusterFS board test within `make test`.
CLUSTER_RUNS ?= 3
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan test test-normal test-asan test-fuzz test-cluster build-fuzz demo bench fuzz clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFENWOLD_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# The whole suite: a short run of the fuzz targets, then the tests in a normal build, the board
# on a GlusterFS volume, and the tests under the sanitizers.
test: test-fuzz test-normal test-cluster test-asan

test-normal: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The board on a GlusterFS volume mounted twice; one line says why when it cannot run here.
test-cluster: build
	@for run in $$(seq $(CLUSTER_RUNS)); do echo "GlusterFS board: run $$run of $(CLUSTER_RUNS)"; $(BUILD)/tests/test_cluster || exit 1; done

test-asan: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS)

# The budgets: each figure measured on this machine, beside its goal.
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWOLD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j$(JOBS) --target fenwold-bench
	@$(BENCH_BUILD)/fenwold-bench

# The fuzz targets: clang, libFuzzer and the sanitizers, in a configuration of their own.
build-fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWOLD_FUZZ=ON -DFENWOLD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz-targets

test-fuzz: build-fuzz
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

fuzz: build-fuzz
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_LONG_TIME)

demo: build
	@tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
