# The two commands that matter: `make demo` and `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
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

.PHONY: all deps build test test-sanitize test-tsan check-leftovers demo bench package clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test on the release build, then the unit and library tests again
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded
# tests with ThreadSanitizer; last, nothing the tests started may be left
# running.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-sanitize
	$(MAKE) test-tsan
	$(MAKE) check-leftovers

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DVORLAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target module_tests platform_tests trellproto_tests trellproto_log_tests module_threads_tests trell_tests c_api_test Vorlan trell
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -E '^e2e_|layout|version_record'

# The module on many threads against a real agent, and the receiver with
# eight workers under a flood with malformed datagrams, with
# ThreadSanitizer: any report fails the test (exit code 66).
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DVORLAN_TSAN=ON $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target module_threads_tests trell Vorlan trap_sender
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -R '^(module_threads_tests|e2e_listen_threads)$$'

check-leftovers:
	python3 scripts/check-leftovers.py

demo: build
	python3 scripts/demo.py --build $(BUILD)

# The Debian package, build/trell_<version>_<arch>.deb (see README).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	python3 bench/listen_burst.py --build $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
