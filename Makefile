# Entry points; CMake presets do the building (see README).
SHELL := /bin/bash
WINEPREFIX := $(CURDIR)/build/windows/wineprefix

.PHONY: all deps deps-demo linux windows check test test-linux test-windows demo clean

all: linux windows

# The Debian packages of the library and the tool (the demo's), and those of the tests:
# `make deps` installs them all; each target below checks only those it needs (the
# targets named beside each package in tools/debian-packages.txt).
PACKAGE_LISTS := tools/debian-packages-demo.txt tools/debian-packages.txt
ensure = @tools/ensure-packages.sh --for $(1) $(PACKAGE_LISTS)

deps-demo:
	@tools/ensure-packages.sh tools/debian-packages-demo.txt

deps:
	@tools/ensure-packages.sh $(PACKAGE_LISTS)

linux:
	$(call ensure,linux)
	cmake --preset linux
	cmake --build --preset linux

windows:
	$(call ensure,windows)
	cmake --preset windows
	cmake --build --preset windows

test-linux: linux
	ctest --preset linux

# The contributor's loop: the Linux build and its whole suite.
check: test-linux

test-windows: windows
	tools/wine-prefix.sh $(WINEPREFIX)
	WINEPREFIX=$(WINEPREFIX) WINEDEBUG=-all ctest --preset windows

# The Linux library and its suite cross-built for 64-bit ARM, run under qemu-user (preset
# aarch64). It leaves out what qemu-user cannot run: the tool's tests, which start the tool,
# are not built (VANTREL_BUILD_TOOL_TESTS off), and the test preset leaves out the death
# tests that start the test program again (no foreign program a test starts runs without a
# binfmt handler), the file of 2^32 - 1 records (qemu-user cannot map its 96 GiB) and the
# tests of where a sent signal is pending and which calls it interrupts (qemu-user keeps a
# program's pending signals and restarts its calls in its own way: those rows fail there
# without the library too); the bindings' tests are not built for it (the build machine's
# Python and Mono cannot load an ARM library). Of the benchmarks it builds only
# vantrel-bench, whose command line a test checks (VANTREL_BUILD_BENCHMARKS off).
.PHONY: aarch64 test-aarch64
aarch64:
	$(call ensure,aarch64)
	cmake --preset aarch64
	cmake --build --preset aarch64

test-aarch64: aarch64
	ctest --preset aarch64

# The native suite again under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer (presets asan, tsan). Of the benchmarks they build only vantrel-bench,
# whose command line a test checks (VANTREL_BUILD_BENCHMARKS off): build/linux has the rest.
.PHONY: test-asan test-tsan
test-asan:
	$(call ensure,asan)
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	$(call ensure,tsan)
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Fuzzing (preset fuzz: clang, libFuzzer, ASan, UBSan): every target for FUZZ_SECONDS
# (default one minute); make test runs a smoke of FUZZ_SMOKE_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20
.PHONY: fuzz fuzz-build fuzz-smoke
fuzz-build:
	$(call ensure,fuzz)
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

# The line coverage of src/ reached by the committed corpus (fuzz/coverage.sh): the fuzz
# target again with clang's source-based coverage and no sanitizers, in build/fuzz-coverage.
FUZZ_COVERAGE_FLAGS := -fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping
.PHONY: fuzz-coverage
fuzz-coverage:
	$(call ensure,fuzz)
	cmake --preset fuzz -B build/fuzz-coverage -DCMAKE_C_FLAGS="$(FUZZ_COVERAGE_FLAGS)" \
	    -DCMAKE_CXX_FLAGS="$(FUZZ_COVERAGE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate
	cmake --build build/fuzz-coverage --target index_fuzzer
	fuzz/coverage.sh build/fuzz-coverage

# The plain CMake build a packager runs (no preset, CMake's default generator), in Release
# with each compiler, and the Linux suite in each; warnings are errors here as in the presets,
# and a missing test tool is an error rather than a skipped test.
# The MinGW cross build is compiled so too (its suite runs under Wine in the preset windows).
.PHONY: test-plain test-plain-gcc test-plain-clang test-plain-mingw
PLAIN_gcc := -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
PLAIN_clang := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
PLAIN_mingw := -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
PLAIN_JOBS = $${CMAKE_BUILD_PARALLEL_LEVEL:-$$(nproc)}
test-plain: test-plain-gcc test-plain-clang test-plain-mingw

test-plain-gcc test-plain-clang test-plain-mingw: test-plain-%:
	$(call ensure,plain)
	cmake -S . -B build/plain-$* -DCMAKE_BUILD_TYPE=Release -DVANTREL_WARNINGS_AS_ERRORS=ON \
	    -DVANTREL_REQUIRE_ALL_TESTS=ON $(PLAIN_$*)
	cmake --build build/plain-$* --parallel $(PLAIN_JOBS)
	[[ $* == mingw ]] || ctest --test-dir build/plain-$* --output-on-failure -j 8 --timeout 300

# The marked blocks of the README and of every doc, run as written from the clone's folder
# with one fresh HOME, the README's getting started first (tests/readme/readme_test.py says
# how blocks are marked).
READMES := README.md docs/hosts.md docs/packaging.md \
    $(filter-out docs/hosts.md docs/packaging.md,$(sort $(wildcard docs/*.md)))
.PHONY: test-readme
test-readme:
	$(call ensure,readme)
	/usr/bin/python3 tests/readme/readme_test.py build/readme $(READMES)

test: test-linux test-windows test-asan test-aarch64 fuzz-smoke test-tsan test-plain test-readme

# What ships, built from the library and the tool alone (presets package-linux and
# package-windows: no tests, examples or benchmarks, so none of the tests' tools), in
# build trees of their own.
#
# The Windows SDK zip (CPack): build/package-windows/Vantrel-<version>-win64-sdk.zip
.PHONY: package
package:
	$(call ensure,package)
	cmake --preset package-windows
	cmake --build --preset package-windows --target package

# The query against the hardware's limit and a straightforward implementation, and the
# small calls from 1 to N threads (Linux build only; a few minutes; not part of `make
# test`). Options: BENCH_ARGS, e.g. BENCH_ARGS="--only calls" (the calls curve alone) or
# BENCH_ARGS="--records 20000000 --threads 4"; BENCH_ARGS=--help explains the output.
# vantrel-bench runs last, so that its exit status 3 (it ran, and a target was missed on
# this machine) stops nothing else.
.PHONY: bench
bench: linux
	PYTHONPATH=bindings/python VANTREL_LIBRARY=build/linux/lib/libvantrel.so.1 \
	    /usr/bin/python3 bindings/python/benchmarks/write_index_bench.py --tool build/linux/bin/vantrel
	PYTHONPATH=bindings/python VANTREL_LIBRARY=build/linux/lib/libvantrel.so.1 \
	    VANTREL_NATIVE=build/linux/python/_native.abi3.so \
	    taskset -c 13 /usr/bin/python3 bindings/python/benchmarks/query_bench.py
	taskset -c 14 build/linux/bin/vantrel-stats-bench
	taskset -c 14 build/linux/bin/vantrel-create-bench
	build/linux/bin/vantrel-bench $(BENCH_ARGS)

# A query of an 8-shard set of 50 million random records against the same records in one
# file, side by side (median of paired runs), and the same from Python beside the tool; on
# 8 cores of their own (SHARD_CORES). The files (2.4 GB) stay in build/shard-bench.
SHARD_CORES ?= 0-7
.PHONY: bench-shards
bench-shards: linux
	mkdir -p build/shard-bench
	test -f build/shard-bench/set.vtrx || { \
	    build/linux/bin/vantrel create build/shard-bench/one.vtrx --random 50000000 --seed 1 -q --force && \
	    build/linux/bin/vantrel create build/shard-bench/set.vtrx --random 50000000 --seed 1 --shards 8 -q --force; }
	taskset -c $(SHARD_CORES) build/linux/bin/vantrel-shard-bench build/shard-bench/one.vtrx build/shard-bench/set.vtrx
	PYTHONPATH=bindings/python VANTREL_LIBRARY=build/linux/lib/libvantrel.so.1 \
	    VANTREL_NATIVE=build/linux/python/_native.abi3.so taskset -c $(SHARD_CORES) \
	    /usr/bin/python3 bindings/python/benchmarks/shards_bench.py build/shard-bench/one.vtrx \
	    build/shard-bench/set.vtrx --tool build/linux/bin/vantrel

# The Python wheels, the library inside: build/package-linux/python-wheel/*-linux_x86_64.whl
# and build/package-windows/python-wheel/*-win_amd64.whl (offline, Debian's python3-build).
.PHONY: python-wheel
python-wheel:
	$(call ensure,wheel)
	cmake --preset package-linux
	cmake --build --preset package-linux --target python_wheel
	cmake --preset package-windows
	cmake --build --preset package-windows --target python_wheel

# The library and the tool alone (preset demo), then the tool's tour.
demo: deps-demo
	cmake --preset demo
	cmake --build --preset demo
	tools/vantrel/demo.sh build/demo

clean:
	rm -rf build
