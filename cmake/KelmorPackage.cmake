# The Windows package, kelmor-<version>-win32.zip: the port library, the
# stand-in runtime, the host, an example port map and how to use them, in one
# folder. `cpack` in the build folder makes it; a test of the windows-x86
# preset makes it and runs the host from an unpacked copy.
set(KELMOR_PACKAGE_TEXTS ${CMAKE_BINARY_DIR}/package-texts)
foreach(text ports.reg README.txt)
  # Windows line ends, for Notepad and reg.exe.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/win32-package/${text} ${KELMOR_PACKAGE_TEXTS}/${text}
                 @ONLY NEWLINE_STYLE CRLF)
endforeach()

# The DLLs and the host, without their import libraries or debug information.
install(TARGETS kelmor kelmor-runtime kelmor-host
        RUNTIME DESTINATION .
        ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
install(FILES ${KELMOR_PACKAGE_TEXTS}/ports.reg ${KELMOR_PACKAGE_TEXTS}/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME kelmor)
set(CPACK_PACKAGE_FILE_NAME kelmor-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Taken before including CPack, which leaves its source package's name in
# CPACK_PACKAGE_FILE_NAME.
set(KELMOR_PACKAGE_ZIP ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
include(CPack)
