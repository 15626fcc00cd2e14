# Entry points; CMake presets do the building (see README).
SHELL := /bin/bash
WINEPREFIX := $(CURDIR)/build/windows/wineprefix

.PHONY: all deps linux windows test test-linux test-windows demo clean

all: linux windows

deps:
	@tools/ensure-packages.sh

linux: deps
	cmake --preset linux
	cmake --build --preset linux

windows: deps
	cmake --preset windows
	cmake --build --preset windows

test-linux: linux
	ctest --preset linux

test-windows: windows
	tools/wine-prefix.sh $(WINEPREFIX)
	WINEPREFIX=$(WINEPREFIX) WINEDEBUG=-all ctest --preset windows

# The native suite again under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer (presets asan, tsan).
.PHONY: test-asan test-tsan
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Fuzzing (preset fuzz: clang, libFuzzer, ASan, UBSan): every target for FUZZ_SECONDS
# (default one minute); make test runs a smoke of FUZZ_SMOKE_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20
.PHONY: fuzz fuzz-build fuzz-smoke
fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

test: test-linux test-windows test-asan fuzz-smoke test-tsan

# The Windows SDK zip (CPack): build/windows/Vantrel-<version>-win64-sdk.zip
.PHONY: package
package: windows
	cmake --build --preset windows --target package

# The query against the hardware's limit and a straightforward implementation, and the
# small calls from 1 to N threads (Linux build only; a few minutes; not part of `make
# test`). Options: BENCH_ARGS, e.g. BENCH_ARGS="--only calls" (the calls curve alone) or
# BENCH_ARGS="--records 20000000 --threads 4"; BENCH_ARGS=--help explains the output.
# Exit status 3: it ran, and a target was missed on this machine.
.PHONY: bench
bench: linux
	build/linux/bin/vantrel-bench $(BENCH_ARGS)

demo: linux
	tools/vantrel/demo.sh build/linux

clean:
	rm -rf build
