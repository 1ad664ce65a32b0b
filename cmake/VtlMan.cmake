# The manual pages scancfg(1) and qkdebugview(1), made at build time from the
# programs' own --help by cmake/render-man.cmake (so the pages say what the
# help says), and the bash completion of scancfg. Linux builds only: the
# programs must run on the build machine, and Windows has neither.
if(WIN32 OR NOT TARGET scancfg OR NOT TARGET qkdebugview)
  return()
endif()
set(VTL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(VTL_MAN_PAGES "")
function(vtl_man_page target summary commands seealso)
  set(page ${VTL_MAN_DIR}/${target}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VTL_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target} "-DSUMMARY=${summary}"
            -DVERSION=${PROJECT_VERSION} -DCOMMANDS=${commands} "-DSEEALSO=${seealso}" -DOUT=${page}
            -P ${CMAKE_SOURCE_DIR}/cmake/render-man.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/render-man.cmake
    COMMENT "Manual page ${target}(1) from ${target} --help" VERBATIM)
  set(VTL_MAN_PAGES ${VTL_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()
vtl_man_page(scancfg "show and edit the scan settings of the scheduled scan task"
             "show,get,set,reset,lock,export,import,demo" "qkdebugview(1)")
vtl_man_page(qkdebugview "print the records that the scan settings module's log sends to its viewer" ""
             "scancfg(1)")
add_custom_target(man_pages ALL DEPENDS ${VTL_MAN_PAGES})
install(FILES ${VTL_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/tools/scancfg/scancfg-completion.bash
        DESTINATION share/bash-completion/completions RENAME scancfg)

if(VTL_BUILD_TESTS)
  # man renders both pages; a bash that loaded the completion completes scancfg.
  add_test(NAME man_pages COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-man.sh ${VTL_MAN_PAGES})
  add_test(NAME bash_completion COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-completion.sh
           ${CMAKE_SOURCE_DIR}/tools/scancfg/scancfg-completion.bash $<TARGET_FILE:scancfg>)
endif()
