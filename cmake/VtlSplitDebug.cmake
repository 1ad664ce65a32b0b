# Run by cmake --install: for each installed binary of VTL_SPLIT_FILES
# (relative to the installation prefix), moves its debug information to
# NAME.debug beside it, strips it and adds a debug link to NAME.debug.
# A binary that already carries a debug link was split by an earlier install
# of the same file and is left as it is.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# objcopy writes a PE file with the time of SOURCE_DATE_EPOCH as its time
# stamp, else the current time: 0, as the linker left it (--no-insert-timestamp).
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} 0)
foreach(rel IN LISTS VTL_SPLIT_FILES)
  set(file "${prefix}/${rel}")
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  execute_process(COMMAND "${VTL_OBJDUMP}" -h "${file}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -h ${file} failed")
  endif()
  if(sections MATCHES "\\.gnu_debuglink")
    message(STATUS "Up-to-date (stripped): ${file}")
    continue()
  endif()
  if(name MATCHES "\\.(so|dll)$")
    set(strip --strip-unneeded)
  else()
    set(strip --strip-all)
  endif()
  message(STATUS "Stripping: ${file} (debug information in ${name}.debug)")
  execute_process(COMMAND "${VTL_OBJCOPY}" --only-keep-debug "${name}" "${name}.debug"
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --only-keep-debug ${file} failed")
  endif()
  execute_process(COMMAND "${VTL_OBJCOPY}" ${strip} "--add-gnu-debuglink=${name}.debug" "${name}"
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${strip} --add-gnu-debuglink ${file} failed")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}.debug")
endforeach()
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
