# The two commands that matter: `make demo` and `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
TSAN_BUILD ?= build-tsan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Each of the builds compiled beside the release tests: half the cores.
SIDE_JOBS  ?= $(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n / 2 > 1 ? n / 2 : 1 )))
# Tests side by side: the cores free when the run starts (the cores less
# the load average), at least 6 and at most 8, so that a busy machine is
# not given more than it can take.
TEST_JOBS  ?= $(shell python3 -c 'import os; n = os.cpu_count() or 2; \
  print(max(6, min(8, n - int(os.getloadavg()[0]))))' 2>/dev/null || echo 4)
# UNDER_LOAD=1: the release build's tests run with every core busy and the
# disk written to (scripts/under-load), as on a shared machine.
UNDER_LOAD ?=
LOAD_WRAP  = $(if $(UNDER_LOAD),python3 $(CURDIR)/scripts/under-load --,)
CMAKE_ARGS ?=

SAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"

# Every process the tests start carries this mark, so that what they leave
# running can be told from other runs on the same machine.
ifndef VORLAN_TEST_RUN
VORLAN_TEST_RUN := $(shell od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
endif
export VORLAN_TEST_RUN

.PHONY: all deps build sim test test-release build-sanitize test-sanitize build-tsan test-tsan \
  build-clang test-clang check-leftovers fuzz-build fuzz demo bench package clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The release build's tests, while the sanitizer, ThreadSanitizer, clang
# and fuzz builds are compiled beside them (each on half the cores): the
# tests run on a busy machine, and the builds take no time of their own.
# Then side by side, each stage's output kept together, the unit and
# library tests again with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests with ThreadSanitizer, the unit tests built with clang,
# and each fuzz target for 30 s; last, nothing the tests started may be
# left running.
test: build
	$(MAKE) -j5 --output-sync=target test-release build-sanitize build-tsan build-clang fuzz-build \
	  JOBS=$(SIDE_JOBS)
	$(MAKE) -j4 --output-sync=target test-sanitize test-tsan test-clang fuzz FUZZ_SECONDS=30
	$(MAKE) check-leftovers

# Every test on the release build (with UNDER_LOAD=1 beside a busy loop on
# every core and a disk writer as well).
test-release: build
	cd $(BUILD) && $(LOAD_WRAP) ctest --output-on-failure -j $(TEST_JOBS)

SAN_TARGETS = module_tests platform_tests store_flush_fault_tests store_index_tests \
  store_prune_tests store_catalogue_tests trellproto_tests trellproto_log_tests module_threads_tests trell_tests \
  answer_work_tests c_api_test Vorlan trell

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DVORLAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS)

test-sanitize: build-sanitize
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) -E '^e2e_|layout|version_record|man_page'

# The module on many threads against a real agent, and the receiver with
# eight workers under a flood with malformed datagrams, with
# ThreadSanitizer: any report fails the test (exit code 66).
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DVORLAN_TSAN=ON $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target module_threads_tests trell Vorlan trap_sender

test-tsan: build-tsan
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -R '^(module_threads_tests|e2e_listen_threads)$$'

check-leftovers:
	python3 scripts/check-leftovers.py

# The libraries, the module, trell and the unit tests with clang and
# -Werror; the unit tests run.
build-clang: deps
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target module_tests platform_tests store_flush_fault_tests Vorlan trell

test-clang: build-clang
	cd $(CLANG_BUILD) && ./module_tests --gtest_brief=1 && ./platform_tests --gtest_brief=1 && ./store_flush_fault_tests --gtest_brief=1

# The libFuzzer targets (clang, ASan, UBSan), each run FUZZ_SECONDS.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVORLAN_FUZZ=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	bash scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	python3 scripts/demo.py --build $(BUILD)

# The simulated arrays on 127.0.0.1:$(SIM_PORT) until Ctrl-C, for a first
# collection by hand: trell collect -c demo 127.0.0.1:$(SIM_PORT)
SIM_PORT ?= 11161
sim: deps
	python3 scripts/serve-sim --port $(SIM_PORT)

# The Debian package, build/trell_<version>_<arch>.deb (see README).
package: build
	cd $(BUILD) && cpack -G DEB

# Figures only, never part of `make test`: collection (read-ahead, the
# answer cache, round trips, memory), trell listen against snmptrapd, and
# the receiver's bursts.
bench: build
	python3 bench/collect_bench.py --build $(BUILD)
	python3 bench/listen_vs_snmptrapd.py --build $(BUILD)
	python3 bench/listen_burst.py --build $(BUILD)
	python3 bench/store_bench.py --build $(BUILD)
	$(BUILD)/catalogue_ingest_bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD)
