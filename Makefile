# Thin front door: everything real lives in CMake and scripts/.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-asan clean

all: build

deps:
	scripts/install-deps

SANITIZE ?= OFF

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/with-display $(BUILD)/tarvex-desktop

test: build
	scripts/with-display ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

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

clean:
	rm -rf build build-asan
