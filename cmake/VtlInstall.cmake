# cmake --install: the module and the two programs in bin/ (on Linux with
# libvtlwin32.so, the platform library they link), stripped, each
# with its debug information in a file beside it (NAME.debug, found through
# the binary's debug link); the public headers in include/; on Linux the
# manual pages and the bash completion of scancfg (cmake/VtlMan.cmake); the CMake package
# vtlscancfg in lib/cmake/vtlscancfg (vtlscancfg::headers, vtlscancfg::module,
# on Linux vtlscancfg::posix_layer);
# on Linux a pkg-config file, on Windows the module's .def file and the MinGW-w64
# toolchain file for hosts; the README, the pages of docs/ and the example
# hosts in share/doc/vtlscancfg.
include(CMakePackageConfigHelpers)

set(VTL_INSTALL_CMAKEDIR lib/cmake/vtlscancfg)
set_target_properties(vtlscancfg PROPERTIES EXPORT_NAME module)
set_target_properties(vtl_headers PROPERTIES EXPORT_NAME headers)

# The module goes beside the programs on both targets: scancfg loads the module
# that lies beside it, and a Windows host finds a DLL there.
install(TARGETS vtlscancfg EXPORT vtlscancfg-targets LIBRARY DESTINATION bin RUNTIME DESTINATION bin)
install(TARGETS vtl_headers EXPORT vtlscancfg-targets)
set(VTL_INSTALLED_BINARIES "bin/$<TARGET_FILE_NAME:vtlscancfg>")
if(TARGET vtl_posix_layer)
  # Linux: the platform library that the module and the programs link, beside
  # them (their run path is $ORIGIN); in the package vtlscancfg::posix_layer
  # (and its older name vtlscancfg::win32, an alias that the package's config
  # file makes), a file to ship beside the module, not to link.
  set_target_properties(vtl_posix_layer PROPERTIES EXPORT_NAME posix_layer)
  install(TARGETS vtl_posix_layer EXPORT vtlscancfg-targets LIBRARY DESTINATION bin)
  list(APPEND VTL_INSTALLED_BINARIES "bin/$<TARGET_FILE_NAME:vtl_posix_layer>")
endif()
foreach(tool scancfg qkdebugview)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
    list(APPEND VTL_INSTALLED_BINARIES "bin/$<TARGET_FILE_NAME:${tool}>")
  endif()
endforeach()
install(DIRECTORY include/ DESTINATION include FILES_MATCHING PATTERN "*.h")

install(EXPORT vtlscancfg-targets NAMESPACE vtlscancfg:: DESTINATION ${VTL_INSTALL_CMAKEDIR})
# The architecture is part of the check: a 32-bit module is of no use to a
# 64-bit host. Such a host passes over the package (and takes the other one
# where both are on its search path); the version that find_package reports
# for the one it refused names the package it needs.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/basic-version.cmake COMPATIBILITY SameMajorVersion)
file(READ ${CMAKE_BINARY_DIR}/package/basic-version.cmake VTL_VERSION_CHECK)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(VTL_PACKAGE_ARCH win64)
    set(VTL_OTHER_ARCH win32)
    set(VTL_PACKAGE_WHAT "the win64 module, for 64-bit hosts: a 32-bit host needs the win32 package")
  else()
    set(VTL_PACKAGE_ARCH win32)
    set(VTL_OTHER_ARCH win64)
    set(VTL_PACKAGE_WHAT "the win32 module, for 32-bit hosts: a 64-bit host needs the win64 package")
  endif()
  string(APPEND VTL_VERSION_CHECK "
# A host of the other bitness: what this package is, and which one it needs.
if(PACKAGE_VERSION_UNSUITABLE)
  set(PACKAGE_VERSION \"${PROJECT_VERSION} (${VTL_PACKAGE_WHAT}, vtlscancfg-${PROJECT_VERSION}-${VTL_OTHER_ARCH})\")
endif()
")
else()
  set(VTL_PACKAGE_ARCH posix)
endif()
configure_package_config_file(cmake/vtlscancfg-config.cmake.in ${CMAKE_BINARY_DIR}/package/vtlscancfg-config.cmake
                              INSTALL_DESTINATION ${VTL_INSTALL_CMAKEDIR})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/vtlscancfg-config-version.cmake CONTENT "${VTL_VERSION_CHECK}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vtlscancfg-config.cmake
              ${CMAKE_BINARY_DIR}/package/vtlscancfg-config-version.cmake
        DESTINATION ${VTL_INSTALL_CMAKEDIR})

if(WIN32)
  install(FILES src/module/vtlscancfg.def DESTINATION lib)
else()
  set(VTL_MODULE_FILE_NAME ${CMAKE_SHARED_MODULE_PREFIX}vtlscancfg${CMAKE_SHARED_MODULE_SUFFIX})
  # The platform the module is built for, as the package describes it
  # (e.g. "Linux x86_64"): not the Windows target's.
  set(VTL_PACKAGE_PLATFORM "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  configure_file(cmake/vtlscancfg.pc.in ${CMAKE_BINARY_DIR}/package/vtlscancfg.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/vtlscancfg.pc DESTINATION lib/pkgconfig)
endif()
# The pages of docs/, one per reader: host developers, administrators of
# scancfg, the log, builders, the Linux layer, and the figures of earlier runs.
install(FILES docs/host-guide.md docs/scancfg.md docs/log.md docs/building.md docs/linux-layer.md
              docs/measurements-history.md docs/measurements-2027-01-04-walk.md
        DESTINATION share/doc/vtlscancfg)
# The README: what it is, the two commands, what ships, where to read on.
install(FILES README.md DESTINATION share/doc/vtlscancfg)
# Linux: the manual pages in share/man/man1, the completion in share/bash-completion.
include(cmake/VtlMan.cmake)
# The hosts that the guide builds from the package: examples/host and the
# guide's own samples.
install(DIRECTORY examples/ DESTINATION share/doc/vtlscancfg/examples)
if(WIN32)
  # The toolchain file for hosts built with MinGW-w64 (no Wine needed).
  install(FILES cmake/toolchain-mingw-${CMAKE_SYSTEM_PROCESSOR}.cmake DESTINATION ${VTL_INSTALL_CMAKEDIR}
          RENAME mingw-${CMAKE_SYSTEM_PROCESSOR}.cmake)
endif()

# Strip what was installed and keep its debug information beside it.
if(NOT CMAKE_OBJCOPY OR NOT CMAKE_OBJDUMP)
  message(FATAL_ERROR "no objcopy or objdump found (CMAKE_OBJCOPY, CMAKE_OBJDUMP): cmake --install needs them")
endif()
install(CODE "
  set(VTL_OBJCOPY \"${CMAKE_OBJCOPY}\")
  set(VTL_OBJDUMP \"${CMAKE_OBJDUMP}\")
  set(VTL_SPLIT_FILES \"${VTL_INSTALLED_BINARIES}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/VtlSplitDebug.cmake\")
")
