# `cmake --install build` puts the program, its man page, its changelog and its license under
# CMAKE_INSTALL_PREFIX (/usr/local unless told otherwise); `cpack -G DEB` in build/ packs the
# same files for /usr into build/package/. Nothing of the tests or benchmarks is installed.
include(GNUInstallDirs)

# Debian installs manual pages and changelogs compressed, at the highest level and without the
# file's name and time in the header, so that the same source gives the same bytes.
set(DORVALE_COMPRESSED_DOCS)
foreach(doc dorvale.1 changelog)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/docs/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
    COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${CMAKE_SOURCE_DIR}/docs/${doc}
            ${CMAKE_BINARY_DIR}/docs/${doc}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${doc}
    COMMENT "Compressing docs/${doc}"
    VERBATIM)
  list(APPEND DORVALE_COMPRESSED_DOCS ${CMAKE_BINARY_DIR}/docs/${doc}.gz)
endforeach()
add_custom_target(dorvale_docs ALL DEPENDS ${DORVALE_COMPRESSED_DOCS})

# Every file belongs to the component "dorvale", which CPack installs by name: an install of a
# component records its files in install_manifest_dorvale.txt, so making the package leaves the
# install_manifest.txt of `cmake --install build` as it was.
install(TARGETS dorvale RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dorvale)
install(FILES ${CMAKE_BINARY_DIR}/docs/dorvale.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT dorvale)
install(FILES ${CMAKE_BINARY_DIR}/docs/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT dorvale)
# The MIT license asks for its notice in every copy; Debian looks for it under this name.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
        COMPONENT dorvale)

set(DORVALE_MAINTAINER "The Dorvale developers <maintainers@users.noreply.c-seed-ead780c1.example>"
    CACHE STRING "The .deb's Maintainer: a name and an address")

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};dorvale;dorvale;/")
set(CPACK_PACKAGE_NAME dorvale)
set(CPACK_PACKAGE_VENDOR "The Dorvale developers")
set(CPACK_PACKAGE_CONTACT "${DORVALE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tiny static-file web server")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION "Dorvale serves one directory over HTTP/1.1 to the browsers on the
network: files with the right Content-Type, directory listings with icons,
error pages and an optional request log. It runs in a terminal until Ctrl+C,
on io_uring where the kernel offers it and on epoll otherwise.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
# dpkg-shlibdeps (dpkg-dev) finds the libraries the binary links, with their versions. Without
# it CPack only warns and makes a package that depends on nothing, which would install on a
# machine that cannot run it: cpack reads the file below first and stops there instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackChecks.cmake)
include(CPack)
