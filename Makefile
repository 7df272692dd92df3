# The two commands: `make run` and `make test`. Both install what they need first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run stop test package sanitize fuzz windows test-windows clean

all: build

deps:
	./scripts/install-deps.sh
	./scripts/install-node-tools.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds and starts the demo stack: the agent in ./demo (made on first run with a fresh key pair
# and content key), the stand-in central server and the development console, on these ports
# (make run DEMO_CONSOLE_PORT=3001 ...). `make stop` ends it, also when it runs in the background.
DEMO_AGENT_PORT ?= 8008
DEMO_CENTRAL_PORT ?= 8000
DEMO_CONSOLE_PORT ?= 3000
export DEMO_AGENT_PORT DEMO_CENTRAL_PORT DEMO_CONSOLE_PORT
run: build
	./scripts/run-demo.sh $(BUILD_DIR)

stop:
	./scripts/run-demo.sh --stop

# Builds and runs every test (gtest units and the black-box suites) through CTest.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Debian package of the agent (CPack), in $(BUILD_DIR)/: pemrox-agent_<version>_<arch>.deb.
package: build
	cmake --build $(BUILD_DIR) --target package

# The units and the black-box suites under ASan+UBSan, then under TSan (the crypto library's
# internals are suppressed: tests/tsan.supp). Each in a build folder of its own.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMROX_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMROX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The libFuzzer targets of fuzz/ (clang, ASan+UBSan), each run for FUZZ_SECONDS from its seed
# corpus; FUZZ_TARGETS names some of them (all by default). What they find is kept in
# build-fuzz/fuzz-work/. `make test` replays the seed corpora without clang.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DPEMROX_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# pemrox-agent.exe and pemrox-pack.exe for Windows (x86-64), cross-built with MinGW-w64 in
# build-windows/; the libraries are built once from Debian's source packages into
# build-windows/deps/ (scripts/build-windows-deps.sh) and reused by later builds.
WINDOWS_DIR ?= build-windows
WINDOWS_JOBS ?= 4
windows: deps
	JOBS=$(WINDOWS_JOBS) ./scripts/build-windows-deps.sh $(WINDOWS_DIR)
	cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
	cmake --build $(WINDOWS_DIR) -j $(WINDOWS_JOBS) --target pemrox-agent pemrox-pack

# Under Wine (its prefix in $(WINDOWS_DIR)/wine-prefix/): the unit tests built for Windows, the
# platform layer's first (scripts/run-windows-units.sh), then the Windows agent driven from Linux
# (tests/windows/) in data folders made by the Linux pemrox-pack.
test-windows: windows
	cmake --build $(WINDOWS_DIR) -j $(WINDOWS_JOBS) --target unit_tests platform_test_child
	PEMROX_WINEPREFIX=$(CURDIR)/$(WINDOWS_DIR)/wine-prefix ./scripts/run-windows-units.sh $(WINDOWS_DIR)
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pemrox-pack
	PEMROX_WINDOWS_AGENT_EXE=$(CURDIR)/$(WINDOWS_DIR)/pemrox-agent.exe \
	PEMROX_WINDOWS_PACK_EXE=$(CURDIR)/$(WINDOWS_DIR)/pemrox-pack.exe \
	PEMROX_PACK_BIN=$(CURDIR)/$(BUILD_DIR)/pemrox-pack \
	PEMROX_WINEPREFIX=$(CURDIR)/$(WINDOWS_DIR)/wine-prefix \
		/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz $(WINDOWS_DIR)
