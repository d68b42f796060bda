# The emulator in layers. Each folder of sim/src/ is an object library with its headers in
# sim/src/<layer>/include/<layer>/ and its sources beside; it is given the include folders of the
# layers it may use and no others, so an include across the rules does not compile. From the
# bottom up:
#   base     time, quoting, input and output files, register fields and banks, the model contract
#   can      the CAN frame's bit stream, error frames and counters, every bus log format
#   trace    the typed events' texts
#   core     the Cortex-M4 on its host interface
#   machine  the engine, memory map, watchdogs, slicing, images
#   parts    what sits outside the chip: CAN buses and nodes, the I2C bus, the bridge, RS232
#   devices  the peripheral models by IP
#   chip     the STM32G473's instance table and memory layout
#   sinks    the run's text and waveform outputs
#   board    the board: wiring, faults, outputs, the run
#   live     endpoints for outside CAN tools, the paced live run
#   gdb      the debugger's remote protocol over a board
# The public API (sim/include/sim/) is the vocabulary every layer speaks and what a program
# using the library includes.

# SIM_ROOT is the repository (the fuzz build sets it; its own source folder is fuzz/).
if(NOT SIM_ROOT)
  set(SIM_ROOT ${CMAKE_SOURCE_DIR})
endif()

add_library(sim_api_headers INTERFACE)
target_include_directories(sim_api_headers INTERFACE ${SIM_ROOT}/sim/include)

set(SIM_LAYERS)
function(sim_layer name)
  cmake_parse_arguments(LAYER "" "" "USES;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${SIM_ROOT}/sim/src/${name}/*.cpp)
  add_library(sim_${name} OBJECT ${sources})
  target_include_directories(sim_${name}
    PUBLIC ${SIM_ROOT}/sim/src/${name}/include
    PRIVATE ${SIM_ROOT}/sim/src/${name})
  target_compile_options(sim_${name} PRIVATE ${HOST_WARNINGS})
  set(uses sim_api_headers)
  foreach(layer ${LAYER_USES})
    list(APPEND uses sim_${layer})
  endforeach()
  target_link_libraries(sim_${name} PUBLIC ${uses} ${LAYER_LIBS})
  set_target_properties(sim_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(SIM_LAYERS ${SIM_LAYERS} sim_${name} PARENT_SCOPE)
endfunction()

sim_layer(base)
sim_layer(can     USES base)
sim_layer(trace   USES can base)
sim_layer(core    USES base LIBS PkgConfig::UNICORN)
sim_layer(machine USES core base LIBS PkgConfig::UNICORN PkgConfig::LIBELF)
sim_layer(parts   USES can base)
sim_layer(devices USES parts can base)
sim_layer(chip    USES devices parts machine core can base)
sim_layer(sinks   USES devices can base)
sim_layer(board   USES chip sinks devices parts machine core can base LIBS PkgConfig::LIBDW)
sim_layer(live    USES board can base)
sim_layer(gdb     USES board machine core base)

# The library: every layer's objects in one archive, its users given the public API only.
set(SIM_OBJECTS)
foreach(layer ${SIM_LAYERS})
  list(APPEND SIM_OBJECTS $<TARGET_OBJECTS:${layer}>)
endforeach()
add_library(boardsim STATIC ${SIM_OBJECTS})
target_link_libraries(boardsim PUBLIC sim_api_headers PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::LIBDW)
set_target_properties(boardsim PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The inside of the library for the tests: every layer's include folder.
add_library(boardsim_internal INTERFACE)
target_link_libraries(boardsim_internal INTERFACE boardsim)
foreach(layer ${SIM_LAYERS})
  target_include_directories(boardsim_internal INTERFACE
    $<TARGET_PROPERTY:${layer},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
