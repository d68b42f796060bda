# The Python module: the package python/boardsim/ with the engine's binding, in
# build/python/boardsim/, importable with PYTHONPATH=build/python. Built for the system's
# Python 3; boardsim_paths.py beside it names the images of this build for the tests.

# A sanitized build makes no module: Python does not load the sanitizers' runtime.
if(CMAKE_CXX_FLAGS MATCHES "fsanitize")
  return()
endif()

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "the Python the module is built for")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)

set(PYTHON_OUT ${CMAKE_BINARY_DIR}/python)
pybind11_add_module(boardsim_engine MODULE ${CMAKE_SOURCE_DIR}/python/boardsim_module.cpp)
set_target_properties(boardsim_engine PROPERTIES OUTPUT_NAME _engine
  LIBRARY_OUTPUT_DIRECTORY ${PYTHON_OUT}/boardsim)
target_compile_options(boardsim_engine PRIVATE ${HOST_WARNINGS})
target_link_libraries(boardsim_engine PRIVATE boardsim)
set_target_properties(boardsim PROPERTIES POSITION_INDEPENDENT_CODE ON)

file(GLOB PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/boardsim/*.py)
set(PYTHON_COPIES)
foreach(source ${PYTHON_SOURCES})
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${PYTHON_OUT}/boardsim/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${PYTHON_OUT}/boardsim/${name}
    DEPENDS ${source})
  list(APPEND PYTHON_COPIES ${PYTHON_OUT}/boardsim/${name})
endforeach()
file(WRITE ${PYTHON_OUT}/boardsim_paths.py
  "# Written by CMake: the images of this build.\n"
  "FIRMWARE = \"${FIRMWARE_ELF}\"\n"
  "IMAGE_DIR = \"${FIRMWARE_BINARY_DIR}\"\n"
  "BOARD_SIM = \"${CMAKE_BINARY_DIR}/bin/board-sim\"\n"
  "SOURCE_DIR = \"${CMAKE_SOURCE_DIR}\"\n")
# Package metadata beside the module that names BoardBus as python-can's interface "boardsim",
# found through the path like the module itself: nothing is installed.
file(WRITE ${PYTHON_OUT}/boardsim-0.1.dist-info/METADATA
  "Metadata-Version: 2.1\nName: boardsim\nVersion: 0.1\n")
file(WRITE ${PYTHON_OUT}/boardsim-0.1.dist-info/entry_points.txt
  "[can.interface]\nboardsim = boardsim.can:BoardBus\n")
add_custom_target(boardsim_python ALL DEPENDS ${PYTHON_COPIES} boardsim_engine)
add_dependencies(boardsim_python firmware)
