# vtl_glob(<var> <folder>...): the .cpp and .c files directly in each folder.
function(vtl_glob var)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# vtl_folder_library(<folder> [C_HOST_TWIN] [EXCLUDE <file>...] [DEPS <target>...]):
# the static library vtl_<folder> of the sources of src/<folder> but the files
# named in EXCLUDE (which another library builds), linked to the libraries of
# the folders it includes. With C_HOST_TWIN, and when VTL_C_HOST_TWINS is
# set (the sanitizer build), also vtl_<folder>_c_host: the same sources without
# the vptr check, linked to the twins of its dependencies where they have one.
function(vtl_folder_library folder)
  cmake_parse_arguments(L "C_HOST_TWIN" "" "EXCLUDE;DEPS" ${ARGN})
  vtl_glob(sources src/${folder})
  foreach(file ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/${file})
  endforeach()
  add_library(vtl_${folder} STATIC ${sources})
  target_link_libraries(vtl_${folder} PUBLIC ${L_DEPS})
  if(L_C_HOST_TWIN AND VTL_C_HOST_TWINS)
    set(twin_deps)
    foreach(dep ${L_DEPS})
      if(TARGET ${dep}_c_host)
        list(APPEND twin_deps ${dep}_c_host)
      else()
        list(APPEND twin_deps ${dep})
      endif()
    endforeach()
    add_library(vtl_${folder}_c_host STATIC ${sources})
    target_link_libraries(vtl_${folder}_c_host PUBLIC ${twin_deps})
    target_compile_options(vtl_${folder}_c_host PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
