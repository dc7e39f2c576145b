# `cmake --install BUILD --prefix PREFIX` on Linux: kelmor-host in bin, the
# port library and the stand-in runtime in lib/kelmor (where the host looks
# when its library is not beside it), the manual page made from the host's
# own --help, the README and an example port map. `cpack -G DEB` in the
# build folder packs the same as a Debian package.
include(GNUInstallDirs)

set(KELMOR_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR}/kelmor)
set_target_properties(kelmor-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${KELMOR_LIBRARY_DIR}")
install(TARGETS kelmor-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelmor kelmor-runtime LIBRARY DESTINATION ${KELMOR_LIBRARY_DIR})

set(KELMOR_MAN_PAGE ${CMAKE_BINARY_DIR}/kelmor-host.1)
add_custom_command(
  OUTPUT ${KELMOR_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:kelmor-host> -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${KELMOR_MAN_PAGE} -P ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
  DEPENDS kelmor-host ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
  COMMENT "Writing kelmor-host.1 from kelmor-host --help")
add_custom_target(kelmor-man-page ALL DEPENDS ${KELMOR_MAN_PAGE})
install(FILES ${KELMOR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/ports.reg DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmor)
set(CPACK_PACKAGE_CONTACT "Kelmor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Port-driver task library with a stand-in controller host")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
