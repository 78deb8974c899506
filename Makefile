# Thin wrapper over the scripts and CMake; `make` alone lists the targets. Every target that builds
# first runs scripts/install-deps.sh, which calls apt-get only when a Debian package it needs is
# missing.
#
# Test labels (`ctest -L`): unit, slow (crash, disk-fault and server-fault runs), e2e (nginx) and
# threads (the suites of the concurrent parts). They are set where the tests are registered:
# rodizudizi_discover_tests in CMakeLists.txt and the THREADS lists in src/*/CMakeLists.txt.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# The stages of `make check` (CI, .ci/run), run in this order, stopping at the first failure.
# A new stage goes before test-tsan: CI reads the closing lines of the output, which must stay
# CTest's summary of the last stage.
CHECK_STAGES = test test-asan fuzz test-windows test-tsan

CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Sanitizer builds: -O1 and line tables only, which compile in less than half the time of -O2 -g
# and still give stack traces with file and line.
SAN_CONFIGURE = $(CONFIGURE) '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'
# Any sanitizer report fails the test that caused it.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp
# Ends on the "N% tests passed" line and the total time (no per-label timing after them).
CTEST = ctest --output-on-failure --no-label-summary -j $(JOBS)

# The stages are whole builds that use every core themselves: run them one at a time, in order.
.NOTPARALLEL:
.PHONY: help deps configure build test demo check test-asan fuzz test-tsan windows windows-deps \
	test-windows clean

help:
	@echo 'make demo          build the launcher and the publishing tool ($(BUILD)/) and run'
	@echo '                   scripts/demo.sh: publish a sample game, install it, update it'
	@echo 'make test          build everything ($(BUILD)/) and run the whole test suite with CTest'
	@echo 'make check         everything CI runs, in order: $(CHECK_STAGES)'
	@echo 'make test-asan     the whole suite under AddressSanitizer and UBSan ($(ASAN_BUILD)/)'
	@echo 'make fuzz          each libFuzzer target for FUZZ_SECONDS (default 60), one per core'
	@echo '                   ($(FUZZ_BUILD)/, clang)'
	@echo 'make test-tsan     the tests labelled threads under ThreadSanitizer ($(TSAN_BUILD)/)'
	@echo 'make windows       cross-build the Windows programs and tests (mingw-w64, $(WINDOWS_BUILD)/);'
	@echo '                   WINDOWS_SIGN_CERT=cert.pem WINDOWS_SIGN_KEY=key.pem signs both programs'
	@echo 'make test-windows  the Windows tests under wine, and an end-to-end test against nginx'
	@echo 'make build         configure and build everything in $(BUILD)/, without running anything'
	@echo 'make deps          install the Debian packages that are missing'
	@echo 'make clean         remove the build folders'

deps:
	@bash scripts/install-deps.sh

configure: deps
	$(CONFIGURE) -S . -B $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@echo "== $@: $$(date +%T)"
	cd $(BUILD) && $(CTEST)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target rodizudizi rodizudizi-publish
	@bash scripts/demo.sh $(BUILD)

check: $(CHECK_STAGES)

test-asan: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(ASAN_BUILD) -DRODIZUDIZI_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) $(CTEST)

fuzz: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-16 -DRODIZUDIZI_FUZZ=ON \
		-DRODIZUDIZI_SANITIZE=address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	$(SAN_ENV) bash scripts/ci-fuzz.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS) $(JOBS)

test-tsan: deps
	@echo "== $@: $$(date +%T)"
	$(SAN_CONFIGURE) -S . -B $(TSAN_BUILD) -DRODIZUDIZI_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_tests
	cd $(TSAN_BUILD) && $(SAN_ENV) $(CTEST) -L '^threads$$'

# The Windows x86-64 programs (RoDizudizi.exe, rodizudizi-publish.exe) and their unit tests,
# cross-built with mingw-w64 into $(WINDOWS_BUILD)/. The libraries come from Debian source
# packages fetched into $(WINDOWS_BUILD)/deps/ on the first configure.
WINDOWS_BUILD ?= build-windows
# Authenticode signing of both programs (scripts/sign-windows.sh), e.g.
#   make windows WINDOWS_SIGN_CERT=cert.pem WINDOWS_SIGN_KEY=key.pem
# with optionally WINDOWS_SIGN_PKCS11_MODULE=/usr/lib/.../module.so (WINDOWS_SIGN_KEY then being
# the key's PKCS#11 URI), WINDOWS_SIGN_PASS_FILE=FILE (the key's password) and
# WINDOWS_SIGN_TIMESTAMP=URL (an RFC 3161 time-stamp server). Without WINDOWS_SIGN_CERT the
# programs are built unsigned. Each `make windows` sets all of them, so a build signs exactly
# when it is asked to.
WINDOWS_SIGN_CERT ?=
WINDOWS_SIGN_KEY ?=
WINDOWS_SIGN_PKCS11_MODULE ?=
WINDOWS_SIGN_PASS_FILE ?=
WINDOWS_SIGN_TIMESTAMP ?=
WINDOWS_SIGN = -DRODIZUDIZI_SIGN_CERT=$(abspath $(WINDOWS_SIGN_CERT)) \
	-DRODIZUDIZI_SIGN_KEY=$(if $(WINDOWS_SIGN_PKCS11_MODULE),$(WINDOWS_SIGN_KEY),$(abspath $(WINDOWS_SIGN_KEY))) \
	-DRODIZUDIZI_SIGN_PKCS11_MODULE=$(WINDOWS_SIGN_PKCS11_MODULE) \
	-DRODIZUDIZI_SIGN_PASS_FILE=$(abspath $(WINDOWS_SIGN_PASS_FILE)) \
	'-DRODIZUDIZI_SIGN_TIMESTAMP=$(WINDOWS_SIGN_TIMESTAMP)'

windows-deps: deps
	@bash scripts/install-windows-deps.sh $(WINDOWS_BUILD)/deps

windows: windows-deps
	$(CONFIGURE) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(WINDOWS_SIGN) -S . -B $(WINDOWS_BUILD)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows unit tests under wine (CTest), then the end-to-end test of RoDizudizi.exe under
# wine against nginx, with the Linux publisher writing the store.
test-windows: windows
	@echo "== $@: $$(date +%T)"
	$(CONFIGURE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target rodizudizi-publish
	bash scripts/test-windows.sh $(WINDOWS_BUILD) $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
