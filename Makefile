# Thin wrapper over the scripts and CMake. `make test` and `make demo` work on a fresh machine.
#
# `make test` runs, each in its own build folder and stopping at the first failure:
#   test-plain  every test (build/)
#   test-asan   every test under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#   fuzz        each libFuzzer target for FUZZ_SECONDS on its seed corpus (build-fuzz/, clang)
#   test-tsan   the tests of the concurrent parts under ThreadSanitizer (build-tsan/)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Test names (CTest regular expression) of the parts that run work on several threads: build
# workers and the update run, fetcher counters and chunk flights, the HTTP client, the printer
# and hand-off, the progress log, the lock refresh, ParallelFor, contexts and interrupts, and the
# run against a misbehaving store.
TSAN_TESTS ?= Build|Update|Fetch|Http|Printer|HandOff|Progress|Lock|Parallel|Context|Interrupt|ServerFault
# The test binaries that hold them.
TSAN_TARGETS ?= base_test platform_test patch_test launcher_test reliability_test

CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Sanitizer builds: -O1 and line tables only, which compile in less than half the time of -O2 -g
# and still give stack traces with file and line.
SAN_CONFIGURE = $(CONFIGURE) '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'
# Any sanitizer report fails the test that caused it.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp

.PHONY: deps build test test-plain test-asan test-tsan fuzz demo bench clean windows windows-deps \
	test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	$(CONFIGURE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The TSan run comes last so that the output ends on CTest's summary.
test: test-plain test-asan fuzz test-tsan

test-plain: build
	@echo "== $@: $$(date +%T)"
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(ASAN_BUILD) -DRODIZUDIZI_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(TSAN_BUILD) -DRODIZUDIZI_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

fuzz: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-16 -DRODIZUDIZI_FUZZ=ON \
		-DRODIZUDIZI_SANITIZE=address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	$(SAN_ENV) bash scripts/ci-fuzz.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

# The Windows x86-64 programs (RoDizudizi.exe, rodizudizi-publish.exe) and their unit tests,
# cross-built with mingw-w64 into $(WINDOWS_BUILD)/. The libraries come from Debian source
# packages fetched into $(WINDOWS_BUILD)/deps/ on the first configure.
WINDOWS_BUILD ?= build-windows

windows-deps: deps
	@bash scripts/install-windows-deps.sh

windows: windows-deps
	$(CONFIGURE) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -S . -B $(WINDOWS_BUILD)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows unit tests under wine (CTest), then the end-to-end test of RoDizudizi.exe under
# wine against nginx, with the Linux publisher writing the store.
test-windows: windows
	@echo "== $@: $$(date +%T)"
	$(CONFIGURE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target rodizudizi-publish
	bash scripts/test-windows.sh $(WINDOWS_BUILD) $(BUILD) $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
