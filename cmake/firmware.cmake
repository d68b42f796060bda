# Cross build of the firmware image Quenor_Example_Program for the STM32G473CC.

set(CMAKE_C_STANDARD 11)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXECUTABLE_SUFFIX .elf)

set(MCU_FLAGS -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
set(FW_COMPILE_FLAGS ${MCU_FLAGS} -Os -g -ffunction-sections -fdata-sections -Wall -Wextra -Werror)
set(FW_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

set(FW_INCLUDES
  ${CMAKE_SOURCE_DIR}/Core/Inc
  ${CMAKE_SOURCE_DIR}/Drivers/Device/Include
  ${CMAKE_SOURCE_DIR}/Drivers/Core/Include
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Inc)

set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Core/Startup/STM32G473CCUX_FLASH.ld)

# Every file of the firmware and the platform layer is part of the image.
file(GLOB FW_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Core/Src/*.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/*.cpp)

# Builds one bare-metal image with the board's linker script, plus .hex, .bin, .map and
# the one-line size report.
function(add_image name)
  cmake_parse_arguments(IMG "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${IMG_SOURCES})
  target_include_directories(${name} PRIVATE ${FW_INCLUDES})
  target_compile_options(${name} PRIVATE ${FW_COMPILE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}> $<$<COMPILE_LANGUAGE:ASM>:-x assembler-with-cpp>)
  target_link_options(${name} PRIVATE ${MCU_FLAGS} -T${LINKER_SCRIPT} --specs=nano.specs
    --specs=nosys.specs -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map
    -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

add_image(Quenor_Example_Program
  SOURCES ${FW_SOURCES} ${CMAKE_SOURCE_DIR}/Core/Startup/startup_stm32g473ccux.s)

# Small images built from the tests' own sources (core behaviour of the emulator).
include(${CMAKE_SOURCE_DIR}/tests/images/images.cmake)
