# `cmake --install build` puts the program, its man page and its license under
# CMAKE_INSTALL_PREFIX (/usr/local unless told otherwise); `cpack -G DEB` in build/ packs the
# same files for /usr into build/package/. Nothing of the tests or benchmarks is installed.
include(GNUInstallDirs)
install(TARGETS dorvale RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/dorvale.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The MIT license asks for its notice in every copy; Debian looks for it under this name.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvale)
set(CPACK_PACKAGE_VENDOR "The Dorvale developers")
set(CPACK_PACKAGE_CONTACT "The Dorvale developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tiny static-file web server")
set(CPACK_PACKAGE_DESCRIPTION "Dorvale serves one directory over HTTP/1.1 to the browsers on \
the network: files with the right Content-Type, directory listings with icons, an optional \
request log.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# dpkg-shlibdeps (dpkg-dev) finds the libraries the binary links, with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
