# Installation and packages: `cmake --install`, and CPack's .deb (Linux)
# and .zip (Windows) built by scripts/package.
include(GNUInstallDirs)

if(WIN32)
  # One folder to unpack onto the PATH: the program, its README and license.
  install(TARGETS Tamblix RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  # Commands are lower-case on Linux; the help screen shows the name the
  # program was invoked by.
  install(PROGRAMS $<TARGET_FILE:Tamblix> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tamblix)
  # Manual page and changelog compressed as Debian keeps them, without a
  # timestamp in the gzip header.
  set(gz ${CMAKE_BINARY_DIR}/doc)
  add_custom_command(OUTPUT ${gz}/tamblix.1.gz ${gz}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/tamblix.1 > ${gz}/tamblix.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/changelog > ${gz}/changelog.gz
    DEPENDS doc/tamblix.1 doc/changelog VERBATIM)
  add_custom_target(docs ALL DEPENDS ${gz}/tamblix.1.gz ${gz}/changelog.gz)
  install(FILES ${gz}/tamblix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES doc/copyright ${gz}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tamblix)
  # Installed under another name, the program is no target to CMake's
  # --strip: stripped here alike.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tamblix\")
  endif()")
endif()

set(CPACK_PACKAGE_NAME Tamblix)
set(CPACK_PACKAGE_VENDOR "The Tamblix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find files whose modification times lie close together")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Tamblix-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME tamblix)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tamblix developers <tamblix@users.noreply.github.com>")
  # The long description, after the summary line; CPack indents it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tamblix expands a search pattern (with ** reaching any depth under /r),
sorts the matched regular files by modification time, and prints every
chain of files whose consecutive times are at most /tSEC seconds apart,
one line per file with its local timestamp and absolute path: the bursts
of camera shots, the screenshots of one session, the outputs of one build.

It reads the file system and changes nothing. On network file systems it
keeps many status queries in flight through io_uring.")
  # Dependencies as dpkg-shlibdeps computes them from the binary. lintian
  # reports no error and no warning; it notes (I:) hardening-no-fortify-
  # functions, since the program calls no function that fortification
  # replaces, although scripts/package builds with _FORTIFY_SOURCE.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps looks for the target's libraries where DEB_HOST_ARCH
    # says (scripts/package sets it): the multiarch folders of that machine.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAMBLIX_DEB_ARCH})
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
