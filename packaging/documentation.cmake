# What the package says about itself: the manual pages qm4170(1) and
# qm4170-sim(1) and qm4170's bash completion, written at build time from the
# programs' --help (so that they say what the programs built say), and the
# copyright and changelog in share/doc/qm4170. Manual pages and changelog are
# compressed with gzip -9n, as Debian ships them.
set(writers ${CMAKE_CURRENT_SOURCE_DIR}/help_text.py)
set(compress ${CMAKE_CURRENT_SOURCE_DIR}/compress.py)
set(pages ${CMAKE_CURRENT_BINARY_DIR}/pages)
file(MAKE_DIRECTORY ${pages}/bash-completion)

# qm4170_man_page(TARGET NAME SUMMARY [options of write_man_page.py]...)
function(qm4170_man_page target name summary)
  set(page ${pages}/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/write_man_page.py --program $<TARGET_FILE:${target}>
            --name ${name} --version ${PROJECT_VERSION} --summary ${summary} ${ARGN} --output ${page}
    COMMAND Python3::Interpreter ${compress} ${page} ${page}.gz
    DEPENDS ${target} ${CMAKE_CURRENT_SOURCE_DIR}/write_man_page.py ${writers} ${compress}
    COMMENT "Writing the manual page ${name}(1) from ${name} --help" VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
qm4170_man_page(qm4170-cli qm4170 "talk to QM4170 instruments from the command line" --commands
                --see-also "qm4170-sim(1)")
qm4170_man_page(qm4170-sim qm4170-sim "simulated QM4170 instruments on a pseudo-terminal" --see-also "qm4170(1)")

set(QM4170_BASH_COMPLETION ${pages}/bash-completion/qm4170)
add_custom_command(OUTPUT ${QM4170_BASH_COMPLETION}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/write_completion.py --program $<TARGET_FILE:qm4170-cli>
          --template ${CMAKE_CURRENT_SOURCE_DIR}/qm4170.bash-completion.in --output ${QM4170_BASH_COMPLETION}
  DEPENDS qm4170-cli ${CMAKE_CURRENT_SOURCE_DIR}/write_completion.py ${CMAKE_CURRENT_SOURCE_DIR}/qm4170.bash-completion.in
          ${writers}
  COMMENT "Writing qm4170's bash completion from qm4170 --help" VERBATIM)
install(FILES ${QM4170_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The changelog's latest entry is this version's.
file(STRINGS changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^qm4170 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${latest}\": add an entry for version ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${pages}/changelog.gz
  COMMAND Python3::Interpreter ${compress} ${CMAKE_CURRENT_SOURCE_DIR}/changelog ${pages}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/changelog ${compress} VERBATIM)
install(FILES copyright ${pages}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(qm4170_documentation ALL
  DEPENDS ${pages}/qm4170.1.gz ${pages}/qm4170-sim.1.gz ${QM4170_BASH_COMPLETION} ${pages}/changelog.gz)
