# Thin front door: everything real lives in CMake and scripts/.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-asan fuzz clean

all: build

deps:
	scripts/install-deps

SANITIZE ?= OFF

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/with-display $(BUILD)/tarvex-desktop

# Every test, the GUI tests under both display servers (labels x11 and wayland);
# `make test-wayland` runs the Wayland side alone.
test: build
	scripts/with-display ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

.PHONY: test-wayland
test-wayland: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L wayland

# The same suite on a Debug build with AddressSanitizer and UBSan.
test-asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug SANITIZE=ON

# The Debian package, $(BUILD)/tarvex-desktop_<version>_<arch>.deb.
.PHONY: package
package: build
	cd $(BUILD) && cpack -G DEB

# The demo dashboard on http://localhost:3000/ with the development build against it; the
# server stops when the application ends.
.PHONY: demo
demo: build
	demo/setup
	demo/run $(BUILD)/tarvex-desktop-dev

# libFuzzer on the server's entry points (fuzz/): clang with ASan and UBSan in build-fuzz/,
# then each target for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# Without the function check (clang 14 cannot compile coroutines with it) and the vptr one
# (it misreads JavaScriptCore's objects); UBSan stops at its first report, as a crash.
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function,vptr \
	-fno-sanitize-recover=undefined -fno-omit-frame-pointer

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
		-DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan
