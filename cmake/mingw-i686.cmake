# The project's win32 build: the MinGW-w64 toolchain that hosts use too
# (toolchain-mingw-i686.cmake, installed with the package), and Wine to run
# the tests. Wine is optional here: without it the module and the programs
# still build (VTL_BUILD_TESTS=OFF), and the tests refuse to configure.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-i686.cmake)
find_program(VTL_WINE NAMES wine)
if(VTL_WINE)
  # wine, on the display of the test session of the prefix (cmake/wine-run.sh).
  set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
