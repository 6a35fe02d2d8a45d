# The README's commands. Every target installs what is missing first: the
# Debian packages of its own use only (scripts/install-deps.sh says which).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
# `make run PLUGINS=no` leaves out Wine and the filter plug-ins, and with them
# the one change to the system the plug-in set-up may make (the qemu handler
# for 32-bit programs, see scripts/install-deps.sh).
PLUGINS ?= yes
RUN_DEPS := run $(if $(filter no,$(PLUGINS)),,plugins)
# CI (CI=true) builds with warnings as errors; any other build without.
WERROR := -DLF_WERROR=$(if $(filter true,$(CI)),ON,OFF)

.PHONY: deps run test check screenshots bench fuzz clean

deps:
	@bash scripts/install-deps.sh all

run:
	@bash scripts/install-deps.sh $(RUN_DEPS)
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target lumaforge
	./build/release/app/lumaforge

test:
	@bash scripts/install-deps.sh test
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset full -j $(JOBS)

# The quick loop: the native tests, without Wine and outside tools.
check:
	@bash scripts/install-deps.sh check
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset quick -j $(JOBS)

# Pictures of the editor's windows for a person to look at (build/asan/screenshots).
screenshots:
	@bash scripts/install-deps.sh screenshots
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS) --target screenshots

bench:
	@bash scripts/install-deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@bash bench/run.sh build/release/bench

fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@bash fuzz/run.sh build/fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
