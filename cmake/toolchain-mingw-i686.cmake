# Cross build for 32-bit Windows (i686) with MinGW-w64, POSIX thread model:
# the compilers, the resource compiler and the binary tools, and where the
# Windows libraries and headers are. Nothing here runs a Windows program, so
# building a host needs no Wine. Installed with the package as
# lib/cmake/vtlscancfg/mingw-i686.cmake:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/vtlscancfg/mingw-i686.cmake -DCMAKE_PREFIX_PATH=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_OBJCOPY i686-w64-mingw32-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP i686-w64-mingw32-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP i686-w64-mingw32-objdump CACHE FILEPATH "")
