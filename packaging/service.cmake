# qm4170d's part of the installation, included once CMakeLists.txt has
# settled the directories: the program in sbin, its unit, its system user (a
# sysusers.d file), the sample configuration, its manual page (from
# qm4170d --help) and the service's documentation.
# In /usr, the Debian package's prefix, the configuration goes to /etc; under
# another prefix (a staging directory, /usr/local) to PREFIX/etc, and the
# installed unit names the program and the configuration where they went. The
# prefix is known only when installing (cmake --install --prefix, the
# package's /usr), so the paths are settled then.
string(CONFIGURE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(qm4170d_sysconfdir "/etc")
  else()
    set(qm4170d_sysconfdir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SYSCONFDIR@")
  endif()
  file(READ "@PROJECT_SOURCE_DIR@/service/qm4170d.service" unit)
  string(REPLACE "/usr/sbin/qm4170d" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SBINDIR@/qm4170d" unit "${unit}")
  string(REPLACE "/etc/qm4170/" "${qm4170d_sysconfdir}/qm4170/" unit "${unit}")
  string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(unit_file "@CMAKE_CURRENT_BINARY_DIR@/unit-${destination}/qm4170d.service")
  file(WRITE "${unit_file}" "${unit}")
  file(INSTALL "${unit_file}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  file(INSTALL "@CMAKE_CURRENT_SOURCE_DIR@/qm4170d.sysusers" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d"
       RENAME qm4170d.conf)
  file(INSTALL "@PROJECT_SOURCE_DIR@/service/qm4170d.toml" DESTINATION "${qm4170d_sysconfdir}/qm4170")
]] install_service_files @ONLY)
install(TARGETS qm4170d RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(CODE "${install_service_files}")
install(FILES ${PROJECT_SOURCE_DIR}/docs/service.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

qm4170_man_page(qm4170d qm4170d "read a plant's instruments into a durable store" --see-also "qm4170(1)"
                "qm4170-sim(1)")
add_custom_target(qm4170d_documentation ALL DEPENDS ${pages}/qm4170d.1.gz)

if(QM4170_BUILD_TESTS)
  add_test(NAME service_unit COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/service_unit_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(service_unit PROPERTIES SKIP_RETURN_CODE 77)
endif()
