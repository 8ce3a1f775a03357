# Two entry points for a fresh Debian 12 machine:
#   make run   builds korvel-server and starts it on ./run/korvel.db
#   make test  builds everything and runs every test (PostgreSQL included)
# and the sanitizer runs that CI adds after make test:
#   make test-sanitizers  test-asan, then test-tsan (below)
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: setup setup-console build run test asan test-asan test-tsan test-sanitizers package fuzz clean

setup:
	@scripts/setup.sh

# Chromium, Node.js and the npm packages of the console's browser tests;
# before the build is configured, which registers those tests only when
# node is there.
setup-console: setup
	@scripts/setup_console.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target korvel-server
	@mkdir -p run
	@cd run && if [ -f korvel.db ]; then \
	  exec ../$(BUILD)/cmd/korvel-server/korvel-server --db=korvel.db $(RUN_ARGS); \
	else \
	  exec ../$(BUILD)/cmd/korvel-server/korvel-server --db=korvel.db --print-generated-admin-key $(RUN_ARGS); \
	fi

test: setup-console build
	@scripts/test.sh $(BUILD)

# The sanitizer builds optimise less and keep only line tables: that halves
# their compile time, and reports still name file and line.
SANITIZER_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
# Every test program, and nothing else (no benchmarks): the e2e tests pull in
# korvel-server and korvel-relay through their own dependencies.
TEST_TARGETS = $$(ninja -C $(1) -t targets all | sed -n 's/^\([a-z0-9_]*_test\): phony$$/\1/p' | grep -v '^cmake_object_order')
# The programs whose tests run threads against each other: the relay (unit and
# end to end), the change notifier, the netmap fan-out, the rate limiters, the
# database layer (group commit, pool hand-over), the change fan-out between
# instances and the HTTP server (two I/O threads).
TSAN_TARGETS = relay_test relay_e2e_test notifier_test netmap_test ratelimit_test db_test fanout_test httpserver_test

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer, all but
# the console's browser tests and the package tests.
test-asan: setup
	cmake -S . -B build-asan $(SANITIZER_CMAKE) -DKORVEL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS) --target $(call TEST_TARGETS,build-asan)
	@.ci/sanitizers/run.sh build-asan asan

# The concurrent tests under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B build-tsan $(SANITIZER_CMAKE) -DKORVEL_SANITIZE_THREAD=ON
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@.ci/sanitizers/run.sh build-tsan tsan

test-sanitizers: test-asan test-tsan

# The former name of test-asan.
asan: test-asan

# Debian packages of korvel-server and korvel-relay, from a release build of
# the two programs alone, into $(PKG_BUILD)/packages/.
PKG_BUILD ?= build-pkg
package: setup
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(PKG_BUILD) -j $(JOBS) --target korvel-server korvel-relay
	cd $(PKG_BUILD) && cpack -G DEB
	@ls -1 $(PKG_BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) build-asan build-tsan

# libFuzzer runs in build-fuzz/ (clang 16): FUZZ_SECONDS per target; FUZZ_TARGETS names some, all by default.
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/setup_fuzz.sh
	@scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)
