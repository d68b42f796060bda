# The two commands users need: `make run` and `make test`. Everything builds in build/.
BUILD   ?= build
JOBS    ?= $(shell nproc)
FIRMWARE = $(BUILD)/firmware/Quenor_Example_Program.elf
SIM      = $(BUILD)/bin/board-sim
DEMO_OUT = $(BUILD)/demo

.PHONY: all firmware sim test test-sanitize fuzz fuzz-firmware soak run bench flash bootstrap clean coverage bench-campaign

all: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

firmware: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) --target firmware

sim: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) --target board-sim

# Every test runs with TMPDIR set to $(BUILD)/test-tmp, made afresh first; the last step of the
# run fails if a test left anything there.
# Then the Python tests (tests/python) on the module in $(BUILD)/python, with pytest's folders
# under $(BUILD)/pytest-tmp, removed afterwards; pytest's status is kept, so a run that fails or
# collects no test (status 5) fails. They run in PYTEST_JOBS processes (pytest-xdist, at most 4
# by default), a test file to a process.
PYTEST_TMP = $(BUILD)/pytest-tmp
PYTEST_JOBS ?= $(shell j=$(JOBS); [ $$j -gt 4 ] && j=4; echo $$j)
test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@rm -rf $(PYTEST_TMP); status=0; \
	  BOARDSIM_BUILD=$(BUILD) PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
	    -n $(PYTEST_JOBS) --dist loadfile --basetemp=$(PYTEST_TMP) tests/python || status=$$?; \
	  rm -rf $(PYTEST_TMP); \
	  if [ $$status -eq 5 ]; then echo "make test: pytest collected no test" >&2; fi; \
	  exit $$status

# The whole suite again with every board counting what the firmware executes (each writes a
# tracefile into $(COVERAGE)/traces), then the image's tracefiles merged, the line and branch
# coverage of Core/ and Drivers/ printed and the HTML report written to $(COVERAGE)/index.html.
COVERAGE = $(BUILD)/coverage
coverage: all
	@rm -rf $(COVERAGE) && mkdir -p $(COVERAGE)/traces
	BOARD_SIM_COVERAGE_DIR=$(abspath $(COVERAGE))/traces $(MAKE) --no-print-directory test
	scripts/coverage-report $(COVERAGE) $(basename $(notdir $(FIRMWARE)))

# The same suite with the emulator, board-sim and the tests built under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-sanitize/ (the firmware and test images built as usual).
# Any report ends the process that made it with status 99, which no test expects, so the test
# fails; the tests that run board-sim run the sanitized one.
SANITIZE_BUILD = build-sanitize
SANITIZE_ENV = ASAN_OPTIONS=exitcode=99:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=exitcode=99:print_stacktrace=1:halt_on_error=1

test-sanitize: bootstrap $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

$(SANITIZE_BUILD)/build.ninja:
	cmake -C cmake/sanitize.cmake -S . -B $(SANITIZE_BUILD) -G Ninja

# libFuzzer on the emulator's input readers (bus logs, ELF images, debugger packets, slcan
# commands, socketcand messages, standard input's candump lines, the command line), built with
# clang in build-fuzz/; each target runs FUZZ_SECONDS seconds, and an input that makes one
# fail is kept in build-fuzz/crashes/<target>/ and fails the run (fuzz/run).
FUZZ_BUILD   = build-fuzz
FUZZ_SECONDS ?= 30

fuzz: bootstrap $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_BUILD)

$(FUZZ_BUILD)/build.ninja:
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++

# libFuzzer on the gateway firmware, built with clang in build-fuzz-firmware/ (the emulator
# uninstrumented, the image's executed code as the coverage): its tests first (among them, that
# it finds a planted routing fault and board-sim replays it), then FUZZ_SECONDS on the image;
# a failing input is written to build-fuzz-firmware/failures/ with its replay command and fails
# the run (fuzz/firmware/run).
FUZZ_FIRMWARE_BUILD = build-fuzz-firmware

fuzz-firmware: all $(FUZZ_FIRMWARE_BUILD)/build.ninja
	cmake --build $(FUZZ_FIRMWARE_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/firmware/run $(FUZZ_FIRMWARE_BUILD) $(BUILD)

$(FUZZ_FIRMWARE_BUILD)/build.ninja:
	cmake -S fuzz/firmware -B $(FUZZ_FIRMWARE_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	  -DMAIN_BUILD=$(abspath $(BUILD))

# The board doing its job: examples/demo.log on bus 1, run until 1.5 s after its last frame,
# with the readable timeline, the summary, and the outputs under build/demo/. Only the image and
# board-sim are built for it, not the tests.
run: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target firmware board-sim
	@mkdir -p $(DEMO_OUT)
	$(SIM) --can1 examples/demo.log --until-idle=1.5s \
	  --can2-log $(DEMO_OUT)/bus2.log --onewire-log $(DEMO_OUT)/bridge.log \
	  --rs232-out $(DEMO_OUT)/rs232.bin --vcd $(DEMO_OUT)/pins.vcd $(FIRMWARE)

bench: all
	cmake --build $(BUILD) --target board_bench
	$(BUILD)/bin/board_bench
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/snapshot_bench.py $(FIRMWARE)

# Campaign throughput: one plan on local Dask clusters of 1, 2 and 4 worker processes.
bench-campaign: all
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/campaign_throughput.py

# The long run: SOAK_FRAMES random bus 1 frames (default 100000, a fixed seed) with the routing
# invariants checked at the end; prints wall time, virtual time per wall second and peak memory.
soak: all
	$(if $(SOAK_FRAMES),SOAK_FRAMES=$(SOAK_FRAMES) )$(BUILD)/bin/board_soak

# Programs a real board through an ST-Link probe (OpenOCD's STM32G4 target).
flash: firmware
	openocd -f interface/stlink.cfg -f target/stm32g4x.cfg \
	  -c "program $(FIRMWARE) verify reset exit"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(FUZZ_FIRMWARE_BUILD)
