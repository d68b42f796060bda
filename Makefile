# The two commands users need: `make run` and `make test`. Everything builds in build/.
BUILD   ?= build
JOBS    ?= $(shell nproc)
FIRMWARE = $(BUILD)/firmware/Quenor_Example_Program.elf
SIM      = $(BUILD)/bin/board-sim
DEMO_OUT = $(BUILD)/demo

.PHONY: all firmware sim test run bench flash bootstrap clean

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
test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The board doing its job: examples/demo.log on bus 1, run until 1.5 s after its last frame,
# with the readable timeline, the summary, and the outputs under build/demo/.
run: all
	@mkdir -p $(DEMO_OUT)
	$(SIM) --can1 examples/demo.log --until-idle=1.5s \
	  --can2-log $(DEMO_OUT)/bus2.log --onewire-log $(DEMO_OUT)/bridge.log \
	  --rs232-out $(DEMO_OUT)/rs232.bin --vcd $(DEMO_OUT)/pins.vcd $(FIRMWARE)

bench: all
	cmake --build $(BUILD) --target board_bench
	$(BUILD)/bin/board_bench

# Programs a real board through an ST-Link probe (OpenOCD's STM32G4 target).
flash: firmware
	openocd -f interface/stlink.cfg -f target/stm32g4x.cfg \
	  -c "program $(FIRMWARE) verify reset exit"

clean:
	rm -rf $(BUILD)
