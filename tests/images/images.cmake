# Small images built from the tests' own sources; the host tests load them from the
# firmware build directory.

# The firmware image built at -O2 instead of -Os: the same code with floating-point
# registers in thread mode (the compiler moves words through them), under interrupts.
add_image(Quenor_Example_Program_O2
  SOURCES ${FW_SOURCES} ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s)
target_compile_options(Quenor_Example_Program_O2 PRIVATE -O2)

# The start-up wait of the platform layer on the reset clock: the board's start-up code and
# linker script, the platform's tick and core modules, a main of its own.
add_image(delay_at_reset_clock SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/delay_at_reset_clock.cpp
  ${CMAKE_SOURCE_DIR}/Core/Src/system_stm32g4xx.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal_cortex.cpp
  ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s)

# The core's exception model, with its own vector table and memory layout.
set(_board_linker_script ${LINKER_SCRIPT})
set(LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/core_image.ld)
add_image(core_exceptions SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/core_exceptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/it_loop.S)
target_link_options(core_exceptions PRIVATE -nostartfiles)

# The floating-point context over exceptions, and FP instructions CPACR does not allow.
add_image(fp_context SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fp_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fp_context.S)
target_link_options(fp_context PRIVATE -nostartfiles)

# One thing at a time that the emulator's watchdogs must catch.
add_image(watchdogs SOURCES ${CMAKE_CURRENT_LIST_DIR}/watchdogs.cpp)
target_link_options(watchdogs PRIVATE -nostartfiles)

# Loops the fast-forward may jump over only when their passes really repeat.
add_image(repeating_passes SOURCES ${CMAKE_CURRENT_LIST_DIR}/repeating_passes.cpp)
target_link_options(repeating_passes PRIVATE -nostartfiles)
# Instructions of the core's architecture, and ones it does not have.
add_image(armv8m_instructions SOURCES ${CMAKE_CURRENT_LIST_DIR}/armv8m_instructions.cpp)
target_link_options(armv8m_instructions PRIVATE -nostartfiles)

# Waits on device flags, in functions of their own, that only events end.
add_image(polls SOURCES ${CMAKE_CURRENT_LIST_DIR}/polls.cpp)
target_link_options(polls PRIVATE -nostartfiles)
set(LINKER_SCRIPT ${_board_linker_script})

# Clock transitions that each break one of the device's clock rules: the board's start-up
# code and a main of its own, built once for each way it can take (CLOCK_PROBE).
foreach(probe IN ITEMS switch_undivided step_too_short raise_too_big pll_vco_low pll_input_low
                       pll_vco_high pll_n_low pll_r_high without_boost boost_left)
  add_image(clock_${probe} SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock_transitions.cpp
    ${CMAKE_SOURCE_DIR}/Core/Src/system_stm32g4xx.cpp
    ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s)
  target_compile_definitions(clock_${probe} PRIVATE CLOCK_PROBE=${probe})
endforeach()

# Requests to HAL_RCC_OscConfig while the PLL on the crystal drives the system: the board's
# start-up code, the platform's tick, core, clock and regulator modules, a main of its own.
set(_clock_platform_sources
  ${CMAKE_SOURCE_DIR}/Core/Src/system_stm32g4xx.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal_cortex.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal_rcc.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/stm32g4xx_hal_pwr_ex.cpp
  ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s)
add_image(osc_config_requests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/osc_config_requests.cpp ${_clock_platform_sources})

# HAL_RCC_ClockConfig into a fast system clock from the AHB at /4, and into 170 MHz.
foreach(path IN ITEMS from_div4 170mhz)
  string(TOUPPER ${path} _define)
  add_image(clock_path_${path} SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock_config_paths.cpp ${_clock_platform_sources})
  target_compile_definitions(clock_path_${path} PRIVATE PATH_${_define})
endforeach()

# The gateway with a fault planted, for the firmware fuzzer's checks that it finds one: extended
# 0x620 frames sent to RS232 (planted_route_fault), a stop on one kind of remote frame
# (planted_stop_fault), the routing loop stopped by one identifier (planted_hang_fault); the
# gateway's own sources, unchanged.
foreach(fault IN ITEMS route stop hang)
  add_image(planted_${fault}_fault SOURCES
    ${FW_SOURCES} ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s
    ${CMAKE_CURRENT_LIST_DIR}/planted_fault.cpp)
  string(TOUPPER ${fault} planted)
  target_compile_definitions(planted_${fault}_fault PRIVATE PLANTED_${planted})
  target_link_options(planted_${fault}_fault PRIVATE -Wl,--wrap=HAL_FDCAN_GetRxMessage)
endforeach()
