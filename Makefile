# Convenience entry points; everything is plain CMake underneath
# (see CMakePresets.json). Each first installs the Debian packages of
# tools/packages.txt that it needs and the machine lacks (tools/install-deps:
# as root, or through sudo after saying which and why).

.PHONY: all deps deps-run build run test check-quick format clean

all: build

# What make test needs, and the part of it that building and running need.
deps:
	@tools/install-deps
deps-run:
	@tools/install-deps --for run

# Configure and build the program, the simulated bridge and the tests.
build: deps-run
	cmake --preset dev
	cmake --build --preset dev

# Build, then start shfw against the simulated hub in build/run (its flash is
# kept in build/run/flash.bin between runs; build/run/firmware.bin is a
# sample image for key 1).
run: build
	tools/run-demo

# Everything CI checks, lane by lane (see tools/check).
test: deps
	tools/check

# Just the build and the main test suite.
check-quick: deps-run
	tools/check dev

# Formats the tracked C and C++ sources in place to .clang-format.
format: deps
	tools/format

clean:
	rm -rf build
