# What `cmake --install` puts under the prefix, and the Debian package made of it.
include(GNUInstallDirs)

install(TARGETS tunro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The TLS module, where the program looks for it (../lib/tunro/modules from bin/).
install(TARGETS tunro-tls LIBRARY DESTINATION ${TUNRO_TLS_MODULE_DIR})
# The MP3 decoder module, in the same folder.
install(TARGETS tunro-mpg123 LIBRARY DESTINATION ${TUNRO_TLS_MODULE_DIR})

# The changelog, compressed without a time stamp (reproducible).
set(TUNRO_GZIPPED)
foreach(doc packaging/changelog)
  get_filename_component(name ${doc} NAME)
  set(copy ${CMAKE_BINARY_DIR}/doc/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${doc} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/${doc} VERBATIM)
  list(APPEND TUNRO_GZIPPED ${copy}.gz)
endforeach()
add_custom_target(tunro-docs ALL DEPENDS ${TUNRO_GZIPPED})

# The manual pages name the files of the package, under /usr; an install under another
# prefix names its own (`cmake --install build --prefix /usr/local` gives
# /usr/local/share/doc/tunro/...). So they are written at install time, when the prefix
# is known, like the unit below, and compressed as the changelog is.
if(IS_ABSOLUTE "${TUNRO_TLS_MODULE_DIR}")
  set(TUNRO_PAGE_MODULE_DIR "${TUNRO_TLS_MODULE_DIR}")
else()
  set(TUNRO_PAGE_MODULE_DIR "\${CMAKE_INSTALL_PREFIX}/${TUNRO_TLS_MODULE_DIR}")
endif()
foreach(page tunro.1:man1 tunro.conf.5:man5)
  string(REPLACE ":" ";" page "${page}")
  list(GET page 0 name)
  list(GET page 1 section)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/man/${name}\" text)
    string(REPLACE \"/usr/share/doc/tunro/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/\" text \"\${text}\")
    string(REPLACE \"/usr/lib/tunro/modules/\" \"${TUNRO_PAGE_MODULE_DIR}/\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/doc/installed/${name}\" \"\${text}\")
    execute_process(COMMAND gzip -9nf \"${CMAKE_BINARY_DIR}/doc/installed/${name}\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/doc/installed/${name}.gz\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/${section}\")
  ")
endforeach()
install(FILES tunro.conf.example README.md packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed program, so it is written at install time, when the
# prefix is known (`cmake --install build --prefix P` gives P/bin/tunro).
install(CODE "
  set(TUNRO_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tunro\")
  file(READ \"${CMAKE_SOURCE_DIR}/systemd/tunro@.service.in\" unit)
  string(CONFIGURE \"\${unit}\" unit @ONLY)
  set(dest \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tunro@.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${dest}\")
  file(WRITE \"\$ENV{DESTDIR}\${dest}\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dest}\")
")

# The system user and group of the service, for systemd-sysusers (which reads
# PREFIX/lib/sysusers.d for /usr and /usr/local).
install(FILES systemd/tunro.sysusers DESTINATION lib/sysusers.d RENAME tunro.conf)

# scripts/package: a .deb of the above, its dependencies found by dpkg-shlibdeps from
# what the program links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tunro developers <dev@tunro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "internet radio recorder, one file per song or per clock interval")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tunro records SHOUTcast and Icecast streams (the ICY protocol) without
their in-band metadata: one file per song, named after the stream title
and given an ID3v1 tag, or one file per clock interval, optionally in
one folder per weekday. It reconnects after network failures,
round-robin over several servers, and runs unattended as the systemd
service tunro@NAME, one instance per station.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tunro.example")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The certificates that https stations are checked against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# Its one maintainer script makes the service's user and group (packaging/postinst).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under the final prefix, so that the unit names /usr/bin/tunro.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
