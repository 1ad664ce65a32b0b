# The version resource of the Windows binaries, from the one version in
# project(): vtl_version_resource(<target> <description>) gives the target a
# VERSIONINFO resource (file and product version, description, original file
# name, copyright), compiled by the MinGW resource compiler, and sets the
# image version of its PE header. Elsewhere it does nothing: ELF binaries carry
# neither.
set(VTL_COMPANY "the vtlscancfg project")
set(VTL_COPYRIGHT "Copyright (C) 2026 the vtlscancfg authors")

function(vtl_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(VTL_RC_FILETYPE VFT_APP)
    set(VTL_RC_ORIGINAL_FILENAME "${name}.exe")
  else()
    set(VTL_RC_FILETYPE VFT_DLL)
    set(VTL_RC_ORIGINAL_FILENAME "${name}.dll")
  endif()
  set(VTL_RC_INTERNAL_NAME "${name}")
  set(VTL_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The PE header's image version too (major.minor), which tools read without
  # parsing the resource. The link rule passes the VERSION property to the
  # linker (--major-image-version, --minor-image-version; 0.0 without it, given
  # after the link options). For a program VERSION would also rename the file
  # (NAME-1.0 and a link to it), so a program gets the options among its
  # libraries, which the rule puts last, where the linker takes them.
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE
      "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
  else()
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
endfunction()
