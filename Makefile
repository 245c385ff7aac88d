# Front door: `make run` starts the collector, `make ui` the browser
# interface, `make test` runs every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build build-program test test-unit run ui desktop bench clean fuzz fuzz-smoke \
	sanitize-build test-sanitize test-tsan test-scalar

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program, not the test programs: what `make run` and `make ui` need.
build-program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillmarsh

# Every test, as CI runs it (.ci/run): the unit and end-to-end tests of the
# regular build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzz target, and the
# concurrency tests under ThreadSanitizer. Each step prints its wall time.
test:
	@$(call timed,test-unit,$(MAKE) --no-print-directory test-unit)
	@$(call timed,test-scalar,$(MAKE) --no-print-directory test-scalar)
	@$(call timed,test-sanitize,$(MAKE) --no-print-directory test-sanitize)
	@$(call timed,fuzz-smoke,$(MAKE) --no-print-directory fuzz-smoke)
	@$(call timed,test-tsan,$(MAKE) --no-print-directory test-tsan)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit test programs once more with the vector scans off (QM_SIMD=off,
# see src/simd/simd.h): the scalar forms must give the same answers.
test-scalar: build
	@cd $(BUILD) && QM_SIMD=off ctest -L unit --output-on-failure -j $(JOBS) --timeout 600

# timed NAME,COMMAND: runs COMMAND and reports how long it took.
timed = start=$$(date +%s); $(2); rc=$$?; \
	echo "make test: $(1) took $$(( $$(date +%s) - start ))s"; exit $$rc

run: build-program
	@scripts/run-collector.sh $(BUILD)/quillmarsh

# The browser interface on UI_ADDR, with the API and the page.
UI_ADDR ?= 127.0.0.1:8080
ui: build-program
	@scripts/run-ui.sh $(BUILD)/quillmarsh $(UI_ADDR)

# The desktop window (the program's default mode), where a display exists.
desktop: build-program
	@$(BUILD)/quillmarsh

# Timed figures: Release build, micro benchmarks, then the end-to-end run
# against syslog-ng; prints one table. Never part of `make test`.
BENCH_BUILD ?= build-release
BENCH_DATA = $(BENCH_BUILD)/bench-data
BENCH_ARGS ?=
bench:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target quillmarsh qm_bench
	@mkdir -p $(BENCH_DATA)
	@test -s $(BENCH_DATA)/tagged-1-20000.txt || \
	  python3 bench/corpus_gen.py 1 20000 --tagged > $(BENCH_DATA)/tagged-1-20000.txt
	@test -s $(BENCH_DATA)/corpus-2-200000.txt || \
	  python3 bench/corpus_gen.py 2 200000 > $(BENCH_DATA)/corpus-2-200000.txt
	@echo "bench: micro benchmarks (3 repetitions)..."
	@QM_BENCH_CORPUS=$(BENCH_DATA)/tagged-1-20000.txt $(BENCH_BUILD)/bench/qm_bench \
	  --benchmark_repetitions=3 --benchmark_min_time=0.3 \
	  --benchmark_out=$(BENCH_DATA)/micro.json --benchmark_out_format=json >/dev/null
	@echo "bench: end to end against syslog-ng (3 rounds, then the RSS run)..."
	@python3 bench/e2e_bench.py --binary $(BENCH_BUILD)/quillmarsh \
	  --corpus $(BENCH_DATA)/corpus-2-200000.txt --micro $(BENCH_DATA)/micro.json $(BENCH_ARGS)
	@echo "bench: the receiver at scale against syslog-ng (10,000 connections, UDP rates)..."
	@python3 bench/receiver_bench.py --binary $(BENCH_BUILD)/quillmarsh \
	  --corpus $(BENCH_DATA)/corpus-2-200000.txt
	@echo "bench: the HTTP API (3 rounds)..."
	@python3 bench/api_bench.py --binary $(BENCH_BUILD)/quillmarsh \
	  --corpus $(BENCH_DATA)/tagged-1-20000.txt --micro $(BENCH_DATA)/micro.json

clean:
	rm -rf $(BUILD) build-release $(SAN_BUILD) $(TSAN_BUILD)

# Sanitizer builds use clang: one clang build serves both the sanitizer tests
# and the fuzz targets (libFuzzer is clang's), and clang compiles unoptimised
# instrumented code faster than gcc. Debian 12's clang-19 is the first whose
# C++23 covers libstdc++'s <expected>. These trees are built from scratch on
# every CI run, so they are tuned for compile time: unoptimised (the tests are
# short, and -O1 makes the build about half as long again), line tables only
# (all that a sanitizer report needs), and precompiled third-party headers
# (QM_PCH).
SAN_CXX ?= clang++-19
SAN_CXXFLAGS ?= -O0 -gline-tables-only
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	-DCMAKE_CXX_FLAGS_DEBUG="$(SAN_CXXFLAGS)" -DQM_PCH=ON -DQM_TESTS_PER_PROGRAM=ON -DQM_BUILD_BENCH=OFF

# Every unit and end-to-end test under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run. The tree also holds
# the fuzz targets (coverage-instrumented libraries), run by fuzz-smoke.
SAN_BUILD ?= build-sanitize
FUZZ_SMOKE_SECONDS ?= 5
# allow_addr2line: reports carry file and line even where no llvm-symbolizer
# is installed.
ASAN_OPTS = detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:$\
	check_initialization_order=1:strict_init_order=1:allow_addr2line=1
UBSAN_OPTS = halt_on_error=1:print_stacktrace=1:allow_addr2line=1
SAN_ENV = ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS)

sanitize-build: deps
	@cmake -S . -B $(SAN_BUILD) $(SAN_CMAKE) -DQM_SANITIZE=address,undefined \
		-DQM_FUZZ=ON -DQM_FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)

test-sanitize: sanitize-build
	@cd $(SAN_BUILD) && $(SAN_ENV) ctest -LE fuzz --output-on-failure -j $(JOBS) --timeout 900

# Every fuzz target for FUZZ_SMOKE_SECONDS from the committed seed corpus, so
# the targets keep building and a regression in a seed shows at once.
fuzz-smoke: sanitize-build
	@cd $(SAN_BUILD) && $(SAN_ENV) ctest -L fuzz --output-on-failure -j $(JOBS)

# The tests that run threads against each other (receiver, pipeline, the ops
# stores: event ring, capture, dead-letter queue; the listener controller and
# settings store; intake sessions) under ThreadSanitizer.
# Only those programs are built.
TSAN_BUILD ?= build-tsan
TSAN_UNITS = receiver pipeline ops ui intake
TSAN_LABELS = ^(receiver|pipeline|ops|ui|intake)$$
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allow_addr2line=1

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DQM_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_UNITS:%=test_%)
	@cd $(TSAN_BUILD) && $(TSAN_ENV) ctest -L '$(TSAN_LABELS)' --output-on-failure -j $(JOBS) --timeout 900

# Long fuzzing: every libFuzzer target (fuzz/) runs FUZZ_SECONDS, new inputs
# kept under $(FUZZ_BUILD)/fuzz/work/ so later runs carry on from them.
# Optimised, unlike the sanitizer build, because here executions per second
# are what counts.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= $(SAN_CXX)

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DQM_SANITIZE=address,undefined -DQM_FUZZ=ON \
		-DQM_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQM_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS)
