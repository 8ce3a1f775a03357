# Two entry points for a fresh Debian 12 machine:
#   make run   builds korvel-server and starts it on ./run/korvel.db
#   make test  builds everything and runs every test (PostgreSQL included)
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: setup setup-console build run test asan package clean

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

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	cmake -S . -B build-asan -G Ninja -DKORVEL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	@scripts/test.sh build-asan

# Debian packages of korvel-server and korvel-relay, from a release build of
# the two programs alone, into $(PKG_BUILD)/packages/.
PKG_BUILD ?= build-pkg
package: setup
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(PKG_BUILD) -j $(JOBS) --target korvel-server korvel-relay
	cd $(PKG_BUILD) && cpack -G DEB
	@ls -1 $(PKG_BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) build-asan
