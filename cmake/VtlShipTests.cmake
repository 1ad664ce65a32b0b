# Tests of what ships beside the suite in tests/: the public headers in every
# language mode, the version resources, scancfg --version, the PE image version
# and qkdebugview without a display (win32).

# The public headers, with each C and C++ compiler at hand. The sanitizer and
# fuzzing builds use the same compilers as the plain ones and skip this.
if(NOT VTL_SANITIZE)
  set(VTL_HEADER_COMPILERS ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  if(NOT WIN32 AND NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    find_program(VTL_CLANG clang)
    find_program(VTL_CLANGXX clang++)
    if(VTL_CLANG AND VTL_CLANGXX)
      list(APPEND VTL_HEADER_COMPILERS ${VTL_CLANG} ${VTL_CLANGXX})
    endif()
  endif()
  if(NOT WIN32)
    # The Windows view of the headers (the system's own base types) as well,
    # where MinGW-w64 is at hand.
    find_program(VTL_MINGW_CC i686-w64-mingw32-gcc-posix)
    find_program(VTL_MINGW_CXX i686-w64-mingw32-g++-posix)
    if(VTL_MINGW_CC AND VTL_MINGW_CXX)
      list(APPEND VTL_HEADER_COMPILERS ${VTL_MINGW_CC} ${VTL_MINGW_CXX})
    endif()
  endif()
  add_test(NAME public_headers
           COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-headers.sh ${CMAKE_SOURCE_DIR}/include
                   ${CMAKE_BINARY_DIR}/header-check ${VTL_HEADER_COMPILERS})
endif()

# The expected version for the resource test.
target_compile_definitions(vtl_tests PRIVATE VTL_VERSION="${PROJECT_VERSION}"
  VTL_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} VTL_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  VTL_VERSION_PATCH=${PROJECT_VERSION_PATCH})
if(WIN32)
  target_link_libraries(vtl_tests PRIVATE version)
endif()

if(TARGET scancfg)
  add_test(NAME scancfg_version COMMAND scancfg --version)
  string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
  set_tests_properties(scancfg_version PROPERTIES PASS_REGULAR_EXPRESSION "^scancfg ${version_re} ")
  if(WIN32)
    set_tests_properties(scancfg_version PROPERTIES FIXTURES_REQUIRED wine
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  endif()
endif()

if(TARGET qkdebugview AND WIN32)
  # Without an X display under Wine the viewer ends with 1 and says why.
  add_test(NAME qkdebugview_no_display
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-viewer-no-display.sh $<TARGET_FILE:qkdebugview>)
  set_tests_properties(qkdebugview_no_display PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
endif()

if(WIN32)
  # The image version in the PE header of the module and the programs.
  set(VTL_PE_FILES $<TARGET_FILE:vtlscancfg>)
  foreach(tool scancfg qkdebugview)
    if(TARGET ${tool})
      list(APPEND VTL_PE_FILES $<TARGET_FILE:${tool}>)
    endif()
  endforeach()
  add_test(NAME pe_image_version
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-image-version.sh ${CMAKE_OBJDUMP}
                   ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${VTL_PE_FILES})
endif()
