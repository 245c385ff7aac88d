# Front door: `make run` starts the collector, `make test` runs every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench clean fuzz test-sanitize

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@scripts/run-collector.sh $(BUILD)/quillmarsh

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

clean:
	rm -rf $(BUILD) build-release

# Fuzzing: every libFuzzer target (fuzz/) runs FUZZ_SECONDS, new inputs kept
# under $(FUZZ_BUILD)/fuzz/work/ so later runs carry on from them. Needs a
# clang whose C++23 covers libstdc++'s <expected>; Debian 12's clang-19 does.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-19

fuzz:
	@scripts/install-deps.sh --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DQM_SANITIZE=address,undefined -DQM_FUZZ=ON \
		-DQM_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQM_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS)

# Every unit and end-to-end test under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
SAN_BUILD ?= build-sanitize

test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DQM_SANITIZE=address,undefined -DQM_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900
