# Initial cache of the sanitized host build (`make test-sanitize`, in build-sanitize/): the
# emulator library, board-sim and the tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# an undefined-behaviour report ending the process so that it fails the test that caused it.
# The firmware image and the test images are cross-built as in the normal build.
#
# Warnings stay errors, but one: under AddressSanitizer GCC 12 reports "may be used
# uninitialized" inside the standard library's <regex> (its std::function members), which the
# tests use; in this build that warning is shown and does not stop it. The normal build keeps it
# an error, so a real case still fails there.
#
#   cmake -C cmake/sanitize.cmake -S . -B build-sanitize -G Ninja
set(SANITIZE_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(SANITIZE_WARNINGS "-Wno-error=maybe-uninitialized")
# -O1 and line tables only: the reports still name file and line, and the build takes much
# less time than with full debug information.
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS "${SANITIZE_FLAGS} ${SANITIZE_WARNINGS}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "${SANITIZE_FLAGS} ${SANITIZE_WARNINGS}" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
