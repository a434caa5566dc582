# Convenience entry points; everything is plain CMake underneath
# (see CMakePresets.json).

.PHONY: all build run test check-quick clean

all: build

# Configure and build the program, the simulated bridge and the tests.
build:
	cmake --preset dev
	cmake --build --preset dev

# Build, then start shfw against the simulated hub in build/run (its flash is
# kept in build/run/flash.bin between runs; build/run/firmware.bin is a
# sample image for key 1).
run: build
	tools/run-demo

# Everything CI checks, lane by lane (see tools/check).
test:
	tools/check

# Just the build and the main test suite.
check-quick:
	tools/check dev

clean:
	rm -rf build
