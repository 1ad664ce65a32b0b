# The project's win64 build: the MinGW-w64 toolchain that 64-bit hosts use too
# (toolchain-mingw-x86_64.cmake, installed with the package), and 64-bit Wine
# to run the tests in a prefix of their own (WINEARCH=win64). Wine is optional
# here: without it the module and the programs still build
# (VTL_BUILD_TESTS=OFF), and the tests refuse to configure.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-x86_64.cmake)
find_program(VTL_WINE NAMES wine)
if(VTL_WINE)
  # wine, on the display of the test session of the prefix (cmake/wine-run.sh).
  set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
