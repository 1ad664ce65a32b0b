# Tests of what ships beside the suite in tests/: the public headers in every
# language mode, the include graph, the version resources, scancfg --version, the PE image version
# and qkdebugview without a display (win32).

# The win32 tests run under Wine (cmake/mingw-i686.cmake finds it).
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "the win32 tests run under Wine, which was not found: install it (scripts/install-deps tests), "
                      "or configure with -DVTL_BUILD_TESTS=OFF to build the module and the programs alone")
endif()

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
    foreach(triplet i686 x86_64)
      find_program(VTL_MINGW_CC_${triplet} ${triplet}-w64-mingw32-gcc-posix)
      find_program(VTL_MINGW_CXX_${triplet} ${triplet}-w64-mingw32-g++-posix)
      if(VTL_MINGW_CC_${triplet} AND VTL_MINGW_CXX_${triplet})
        list(APPEND VTL_HEADER_COMPILERS ${VTL_MINGW_CC_${triplet}} ${VTL_MINGW_CXX_${triplet}})
      endif()
    endforeach()
  endif()
  add_test(NAME public_headers
           COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-headers.sh ${CMAKE_SOURCE_DIR}/include
                   ${CMAKE_BINARY_DIR}/header-check ${VTL_HEADER_COMPILERS})
endif()

# The include graph that the README draws, held against the #include lines of
# src/ and tools/; and the check itself against a fixture with a back edge
# (also one spelled with "..") and an include past the one header a folder may take.
add_test(NAME include_graph COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-include-graph.sh ${CMAKE_SOURCE_DIR})
add_test(NAME include_graph_catches_edges
         COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-include-graph.sh ${CMAKE_SOURCE_DIR}/tests/fixtures/include-graph
                 ${CMAKE_SOURCE_DIR}/tests/fixtures/include-graph/graph.md)
set_tests_properties(include_graph_catches_edges PROPERTIES PASS_REGULAR_EXPRESSION
  "src/log/log_entry.cpp:1: .*no edge log -> scan_settings\n.*src/log/log_file.cpp:1: .*\\.\\./scan_settings/scan_cfg.h.*no edge log -> scan_settings\n.*tools/scancfg/main.cpp:2: .*no edge tools/scancfg -> scan_settings\n.*3 include\\(s\\) outside")

# The include folders that the build gives: a library's own sources find the
# headers of its folder and of what it links, a dependent the public headers
# alone, the programs the layer's platform/posix/programs.h only. Each case
# preprocesses one #include with a target's folders as the build has them.
set(VTL_INCLUDE_CASES
  "found   log/log_internal.h              vtl_log           own"
  "found   install/install.h               vtl_log           own"
  "missing scan_settings/scan_cfg.h        vtl_log           own"
  "missing platform/posix/posix_internal.h vtl_log           own"
  "found   log/log.h                       vtl_log           dependents"
  "missing log/log_internal.h              vtl_log           dependents"
  "missing install/install.h               vtl_log           dependents"
  "missing install/install.h               vtl_util          own"
  "missing util/command_line.h             vtl_util          own"
  "missing util/handle.h                   vtl_platform      own"
  "found   scan_settings/scan_cfg.h        vtl_scan_settings dependents"
  "missing log/log_internal.h              vtl_scan_settings own"
  "found   scan_settings/scan_cfg.h        vtl_module        own"
  "missing log/log.h                       vtl_module        own"
  "found   scan_settings/settings_table.h  scancfg           own"
  "missing scan_settings/scan_cfg.h        scancfg           own"
  "missing framework/guid.h                scancfg           own"
  "missing platform/posix/posix_internal.h scancfg           own"
  "missing platform/posix/viewer_channel.h qkdebugview       own"
  "missing log/log_internal.h              qkdebugview       own"
  "found   log/log.h                       qkdebugview       own")
if(TARGET vtl_posix_layer)
  list(APPEND VTL_INCLUDE_CASES
    "found   platform/posix/programs.h       scancfg           own"
    "found   platform/posix/posix_internal.h vtl_posix_layer   own"
    "missing util/handle.h                   vtl_posix_layer   own"
    "missing log/log.h                       vtl_posix_layer   own")
endif()
vtl_include_cases(${CMAKE_BINARY_DIR}/include-roots-cases.txt ${VTL_INCLUDE_CASES})
add_test(NAME include_roots COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-include-roots.sh ${CMAKE_CXX_COMPILER}
                                    ${CMAKE_BINARY_DIR}/include-roots-cases.txt ${CMAKE_BINARY_DIR}/include-roots-check)
# And the check against a fixture: a header found that must not be, one not
# found that must be, and one that fails on a header it includes.
set(VTL_ROOTS_FIXTURE ${CMAKE_SOURCE_DIR}/tests/fixtures/include-roots)
file(WRITE ${CMAKE_BINARY_DIR}/include-roots-fixture-cases.txt
     "case missing a/a.h fixture\nI ${VTL_ROOTS_FIXTURE}\ncase found b/b.h fixture\nI ${VTL_ROOTS_FIXTURE}\n"
     "case missing c/c.h fixture\nI ${VTL_ROOTS_FIXTURE}\n")
add_test(NAME include_roots_catches_leaks
         COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-include-roots.sh ${CMAKE_CXX_COMPILER}
                 ${CMAKE_BINARY_DIR}/include-roots-fixture-cases.txt ${CMAKE_BINARY_DIR}/include-roots-fixture)
set_tests_properties(include_roots_catches_leaks PROPERTIES PASS_REGULAR_EXPRESSION
  "fixture: \"a/a.h\" is found, and it must not be\n.*fixture: \"b/b.h\" should be found.*fixture: \"c/c.h\" fails, but not as a header that is not there.*3 of 3 case\\(s\\) failed")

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

# The guide's samples (examples/guide): built here as a host builds them from
# the package (find_package(vtlscancfg) finds a stand-in of the build tree whose
# targets are these aliases), with a careful host's warnings, and run; and the
# guide's code blocks compared with them.
include(CMakePackageConfigHelpers)
add_library(vtlscancfg::headers ALIAS vtl_headers)
add_library(vtlscancfg::module ALIAS vtlscancfg)
if(TARGET vtl_posix_layer)
  add_library(vtlscancfg::posix_layer ALIAS vtl_posix_layer)
endif()
set(VTL_GUIDE_PACKAGE ${CMAKE_BINARY_DIR}/guide-package)
file(WRITE ${VTL_GUIDE_PACKAGE}/vtlscancfg-config.cmake
     "# The build tree's stand-in for the installed package: its targets exist already.\n"
     "set(vtlscancfg_RUNTIME_FILES $<TARGET_FILE:vtlscancfg::module>)\n"
     "if(TARGET vtlscancfg::posix_layer)\n"
     "  list(APPEND vtlscancfg_RUNTIME_FILES $<TARGET_FILE:vtlscancfg::posix_layer>)\n"
     "endif()\n")
write_basic_package_version_file(${VTL_GUIDE_PACKAGE}/vtlscancfg-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
set(vtlscancfg_DIR ${VTL_GUIDE_PACKAGE} CACHE PATH "the package for examples/guide (the build tree's stand-in)" FORCE)
add_subdirectory(${CMAKE_SOURCE_DIR}/examples/guide ${CMAKE_BINARY_DIR}/guide)
set(VTL_HOST_WARNINGS -Wall -Wextra -pedantic -Werror -Wconversion -Wshadow -Wcast-qual)
target_compile_options(guide_host PRIVATE ${VTL_HOST_WARNINGS} -Wold-style-cast -Wzero-as-null-pointer-constant
                       $<$<CXX_COMPILER_ID:GNU>:-Wuseless-cast>)
target_compile_options(guide_c_host PRIVATE ${VTL_HOST_WARNINGS} -Wstrict-prototypes)
set_target_properties(guide_c_host PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
add_dependencies(guide_host vtlscancfg)

add_test(NAME guide_samples COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-guide.sh ${CMAKE_SOURCE_DIR}/docs/host-guide.md
                                    ${CMAKE_SOURCE_DIR}/examples/guide)
# What the guide says the host sees, in the order it happens (expected.txt);
# and the same host in the guide's installation: its log file, on Linux its
# debugger output and the viewer, with the guide's JQV.INI and runtime folder.
set(VTL_GUIDE_SAMPLES ${CMAKE_SOURCE_DIR}/examples/guide)
add_test(NAME guide_host COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-guide.sh run ${VTL_GUIDE_SAMPLES}/expected.txt
                                 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:guide_host> $<TARGET_FILE:vtlscancfg>)
# The C host: the defaults of a store that holds nothing, and the references
# that the component keeps (one of the store and one of the block store). It
# loads the module copy for C hosts (VTL_C_HOST_MODULE: in the sanitizer build
# one without the check of C++ object types, which a C object has not).
add_dependencies(guide_c_host ${VTL_C_HOST_MODULE})
add_test(NAME guide_c_host COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:guide_c_host>
                                   $<TARGET_FILE:${VTL_C_HOST_MODULE}>)
set_tests_properties(guide_c_host PROPERTIES PASS_REGULAR_EXPRESSION
  "C host: GetCfg 0, PackageSizeLimit 20, CpuLimitLevel 2\r?\nC host: table 1, store 2, blocks 2 references")
if(WIN32)
  set_tests_properties(guide_c_host PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  add_test(NAME guide_installation
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-guide.sh installed ${VTL_GUIDE_SAMPLES} -
                   $<TARGET_FILE:guide_host> $<TARGET_FILE:vtlscancfg> -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(guide_host guide_installation PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
else()
  set(VTL_GUIDE_VIEWER -)
  if(TARGET qkdebugview)
    set(VTL_GUIDE_VIEWER $<TARGET_FILE:qkdebugview>)
  endif()
  add_test(NAME guide_installation
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-guide.sh installed ${VTL_GUIDE_SAMPLES} ${VTL_GUIDE_VIEWER}
                   $<TARGET_FILE:guide_host> $<TARGET_FILE:vtlscancfg> $<TARGET_FILE:vtl_posix_layer>)
endif()
