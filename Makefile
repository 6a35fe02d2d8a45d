# The README's commands. Every target installs what is missing first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: deps run test check screenshots bench fuzz clean

deps:
	@bash scripts/install-deps.sh

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target lumaforge
	./build/release/app/lumaforge

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset full -j $(JOBS)

# The quick loop: the native tests, without Wine and outside tools.
check: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset quick -j $(JOBS)

# Pictures of the editor's windows for a person to look at (build/asan/screenshots).
screenshots: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target screenshots

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@bash bench/run.sh build/release/bench

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@bash fuzz/run.sh build/fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
