# vtl_glob(<var> <folder>...): the .cpp and .c files directly in each folder.
function(vtl_glob var)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# The include roots. A library's headers are spelled with their folder
# ("log/log.h"), but no library gets all of src/ as an include folder: each
# gets roots in the build tree that hold forwarding headers of some headers of
# one folder only. A header outside the roots a target sees is not found, so an
# include that the graph does not draw fails to compile.
set(VTL_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# vtl_include_root(<var> <name> <folder> <header>...): makes the root <name>
# that holds <folder>/<header> for each header given (a path below
# src/<folder>), each a one-line header that includes the real one, so that the
# compiler, the debug information and the dependency files name the source's
# own file. Sets <var> to the root.
function(vtl_include_root var name folder)
  set(root ${VTL_INCLUDE_ROOTS}/${name})
  set(wanted)
  foreach(header ${ARGN})
    set(real ${CMAKE_SOURCE_DIR}/src/${folder}/${header})
    if(NOT EXISTS ${real})
      message(FATAL_ERROR "include root ${name}: no header src/${folder}/${header}")
    endif()
    list(APPEND wanted ${root}/${folder}/${header})
    # (file(CONFIGURE) leaves a file alone whose text is the same.)
    file(CONFIGURE OUTPUT ${root}/${folder}/${header} CONTENT "#include \"${real}\"\n" @ONLY)
  endforeach()
  # A header taken out of the list since the last run goes from the root too.
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*)
  foreach(file ${present})
    if(NOT file IN_LIST wanted)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# vtl_folder_headers(<var> <folder>): the headers (.h, .inc) directly in src/<folder>.
function(vtl_folder_headers var folder)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src/${folder}
       ${CMAKE_SOURCE_DIR}/src/${folder}/*.h ${CMAKE_SOURCE_DIR}/src/${folder}/*.inc)
  list(SORT found)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# vtl_folder_library(<folder> [NAME <name>] [C_HOST_TWIN] [SOURCES <file>...]
#                    [EXCLUDE <file>...] [HEADERS <header>...]
#                    [PUBLIC <target>...] [PRIVATE <target>...]):
# the static library vtl_<name> (<name> defaults to the folder) of the sources
# of src/<folder> (or of SOURCES only), but the files named in EXCLUDE (which
# another library of the folder builds, sources and headers).
#
# Its dependents see the folder's HEADERS alone (its public headers), and
# through PUBLIC the libraries that those headers include. Its own sources see
# every header of the folder (but those EXCLUDE names) and what it links,
# PUBLIC and PRIVATE. Every library sees the public headers (include/), which
# vtl_platform gives.
#
# With C_HOST_TWIN, and when VTL_C_HOST_TWINS is set (the sanitizer build),
# also vtl_<name>_c_host: the same sources without the vptr check, linked to
# the twins of its dependencies where they have one.
function(vtl_folder_library folder)
  cmake_parse_arguments(L "C_HOST_TWIN" "NAME" "SOURCES;EXCLUDE;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT L_NAME)
    set(L_NAME ${folder})
  endif()
  if(L_SOURCES)
    list(TRANSFORM L_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/ OUTPUT_VARIABLE sources)
  else()
    vtl_glob(sources src/${folder})
  endif()
  vtl_folder_headers(own_headers ${folder})
  foreach(file ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/${file})
    list(REMOVE_ITEM own_headers ${file})
  endforeach()
  foreach(header ${L_HEADERS})
    if(NOT header IN_LIST own_headers)
      message(FATAL_ERROR "vtl_${L_NAME}: ${header} is no header of src/${folder} that it builds")
    endif()
  endforeach()
  list(REMOVE_ITEM own_headers ${L_HEADERS})
  vtl_include_root(public_root ${L_NAME}/public ${folder} ${L_HEADERS})
  vtl_include_root(own_root ${L_NAME}/own ${folder} ${own_headers})

  set(variants "")
  if(L_C_HOST_TWIN AND VTL_C_HOST_TWINS)
    set(variants _c_host)
  endif()
  foreach(variant "" ${variants})
    set(public_deps)
    set(private_deps)
    foreach(kind public private)
      string(TOUPPER ${kind} KIND)
      foreach(dep ${L_${KIND}})
        if(variant AND TARGET ${dep}${variant})
          list(APPEND ${kind}_deps ${dep}${variant})
        else()
          list(APPEND ${kind}_deps ${dep})
        endif()
      endforeach()
    endforeach()
    set(target vtl_${L_NAME}${variant})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${public_root}> PRIVATE ${own_root})
    target_link_libraries(${target} PUBLIC ${public_deps} PRIVATE ${private_deps})
    if(variant)
      target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
    endif()
  endforeach()
endfunction()

# vtl_include_cases(<file> <case>...): writes the cases of
# cmake/check-include-roots.sh to <file>, each case a string
# "found|missing HEADER TARGET own|dependents": with the include folders that
# the target's own sources compile with (own), or that a target linking it
# gets (dependents), HEADER is found, or is in none of them.
function(vtl_include_cases file)
  set(content "")
  foreach(c ${ARGN})
    separate_arguments(fields UNIX_COMMAND "${c}")
    list(LENGTH fields n)
    if(NOT n EQUAL 4)
      message(FATAL_ERROR "vtl_include_cases: not \"found|missing HEADER TARGET own|dependents\": ${c}")
    endif()
    list(GET fields 0 expect)
    list(GET fields 1 header)
    list(GET fields 2 target)
    list(GET fields 3 side)
    if(side STREQUAL "own")
      set(property INCLUDE_DIRECTORIES)
    elseif(side STREQUAL "dependents")
      set(property INTERFACE_INCLUDE_DIRECTORIES)
    else()
      message(FATAL_ERROR "vtl_include_cases: ${side} is neither own nor dependents: ${c}")
    endif()
    string(APPEND content "case ${expect} ${header} ${target} (${side})\n"
                          "I $<JOIN:$<TARGET_PROPERTY:${target},${property}>,\nI >\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
