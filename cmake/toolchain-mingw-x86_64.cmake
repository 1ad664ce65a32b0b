# Cross build for 64-bit Windows (x86-64) with MinGW-w64, POSIX thread model:
# the compilers, the resource compiler and the binary tools, and where the
# Windows libraries and headers are. Nothing here runs a Windows program, so
# building a host needs no Wine. Installed with the package as
# lib/cmake/vtlscancfg/mingw-x86_64.cmake:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/vtlscancfg/mingw-x86_64.cmake -DCMAKE_PREFIX_PATH=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP x86_64-w64-mingw32-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP x86_64-w64-mingw32-objdump CACHE FILEPATH "")
