# Installation (`cmake --install build --prefix P`) and the Debian package (scripts/package,
# CPack's DEB generator): the four programs in P/bin, their man pages (from each program's
# --help by help2man, at build time), the desktop entry, the icon, and the package's copyright
# and changelog.
include(GNUInstallDirs)

set(quandrel_programs quandrel-tap quandrel-relay-sim quandrel-decode)
if(QUANDREL_BUILD_APP)
  list(PREPEND quandrel_programs quandrel-gui)
endif()
install(TARGETS ${quandrel_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(quandrel_doc_dir ${CMAKE_BINARY_DIR}/packaging)

# Man pages: help2man runs each program with --help. The page carries the project's version,
# not the checkout's (which would change it at every commit). Not in a sanitizer build, which is
# not one to install.
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT QUANDREL_SANITIZE)
  set(summary_quandrel-gui "Level II market depth viewer for one stock symbol")
  set(summary_quandrel-tap "print what a relay feed client receives, as JSON lines")
  set(summary_quandrel-relay-sim "local market-data relay simulator")
  set(summary_quandrel-decode "decode relay envelopes and recordings to JSON lines")
  set(man_pages)
  foreach(program IN LISTS quandrel_programs)
    set(page ${quandrel_doc_dir}/man1/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${quandrel_doc_dir}/man1
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --locale=C.UTF-8
              --version-string=${PROJECT_VERSION} --name=${summary_${program}}
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -n -9 -f ${page}
      DEPENDS ${program}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(quandrel_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT QUANDREL_SANITIZE)
  message(WARNING "help2man not found: no man pages (scripts/setup installs it)")
endif()

if(QUANDREL_BUILD_APP)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quandrel.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QUANDREL_ICON_SVG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${QUANDREL_ICON_PNG_64}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME quandrel.png)
endif()

# ---- the Debian package ------------------------------------------------------------------
set(QUANDREL_PACKAGE_MAINTAINER "quandrel developers <quandrel@velmora.com>"
    CACHE STRING "Maintainer field of the Debian package")
# A package's copyright and (compressed) changelog, as Debian's policy asks; the changelog's
# entry carries the project's version.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${quandrel_doc_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${quandrel_doc_dir}/changelog.gz
  COMMAND gzip -n -9 -c ${quandrel_doc_dir}/changelog > ${quandrel_doc_dir}/changelog.gz
  DEPENDS ${quandrel_doc_dir}/changelog
  VERBATIM)
add_custom_target(quandrel_changelog ALL DEPENDS ${quandrel_doc_dir}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${quandrel_doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUANDREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market depth viewer for one stock symbol")
# The extended description (the summary above is its first line).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A desktop window showing the market depth of one stock symbol live from a
market-data relay over WebSocket or QUIC: a colour-banded price ladder broken
down by venue, top of book and spread, a time-and-sales tape, order-flow
statistics, volume and VWAP, and the Limit Up-Limit Down band.
.
Also contains quandrel-tap (a feed client printing what it receives),
quandrel-relay-sim (a local relay simulator) and quandrel-decode (relay
envelopes and recordings as JSON lines).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the programs (dpkg-shlibdeps); what no program links but the programs use:
# the system's certificate store, which the relay connections (wss://, quic://) trust.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
