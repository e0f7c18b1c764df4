# Install rules and the Debian package of chronark.
#
#   cmake --build build && cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB          -> chronark_1.2.0_<arch>.deb

include(GNUInstallDirs)

set(CHRONARK_VERSION ${PROJECT_VERSION})

install(TARGETS chronark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/chronark-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
# The plot script's own package, where the script looks for it: ../share/chronark
# beside its bin directory (the source tree keeps it beside the script). The
# files are listed, so no byte code of a run from the source tree is installed.
install(FILES
        ${CMAKE_SOURCE_DIR}/tools/chronark_plot/__init__.py
        ${CMAKE_SOURCE_DIR}/tools/chronark_plot/charts.py
        ${CMAKE_SOURCE_DIR}/tools/chronark_plot/command.py
        ${CMAKE_SOURCE_DIR}/tools/chronark_plot/drawer.py
        ${CMAKE_SOURCE_DIR}/tools/chronark_plot/logread.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/chronark/chronark_plot)
# The unit goes to <prefix>/lib/systemd/system: /usr/lib/systemd/system in
# the package, which systemd searches on merged and split /usr alike.  It
# names /usr/bin/chronark, so it is meant for the /usr prefix of the package
# (or a plain `--prefix /usr` install).
install(FILES ${CMAKE_SOURCE_DIR}/dist/chronark.service DESTINATION lib/systemd/system)

# The release: its version and date are those of the top entry of
# dist/changelog, which must name the project's version. The manual pages
# carry that date, so a page is dated by its release, not by its build.
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/changelog chronark_changelog_top LIMIT_COUNT 1)
if(NOT chronark_changelog_top MATCHES "^chronark \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog does not begin with the entry of ${PROJECT_VERSION}")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/changelog chronark_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT chronark_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "dist/changelog: the first entry has no date")
endif()
set(chronark_day ${CMAKE_MATCH_1})
set(chronark_month_name ${CMAKE_MATCH_2})
set(chronark_year ${CMAKE_MATCH_3})
set(chronark_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND chronark_months ${chronark_month_name} chronark_month)
math(EXPR chronark_month "${chronark_month} + 1")
if(chronark_month LESS 10)
  set(chronark_month 0${chronark_month})
endif()
if(chronark_day LESS 10)
  set(chronark_day 0${chronark_day})
endif()
set(CHRONARK_RELEASE_DATE ${chronark_year}-${chronark_month}-${chronark_day})
set(chronark_pages chronark chronark-plot)
foreach(page ${chronark_pages})
  configure_file(${CMAKE_SOURCE_DIR}/dist/${page}.1.in ${CMAKE_BINARY_DIR}/dist/${page}.1 @ONLY)
endforeach()

# Debian wants manual pages and the changelog compressed with gzip -9n (no
# name, no time stamp, so the package is reproducible); without gzip the
# files are installed as they are, which man and a reader take just as well.
set(chronark_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/chronark)
install(FILES ${CMAKE_SOURCE_DIR}/dist/copyright DESTINATION ${chronark_docdir})
find_program(CHRONARK_GZIP gzip)
if(CHRONARK_GZIP)
  set(chronark_compressed "")
  foreach(page ${chronark_pages})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/dist/${page}.1.gz
      COMMAND ${CHRONARK_GZIP} -9nc ${CMAKE_BINARY_DIR}/dist/${page}.1 > ${CMAKE_BINARY_DIR}/dist/${page}.1.gz
      DEPENDS ${CMAKE_BINARY_DIR}/dist/${page}.1
      COMMENT "Compressing the manual page of ${page}"
      VERBATIM)
    list(APPEND chronark_compressed ${CMAKE_BINARY_DIR}/dist/${page}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/dist/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog.gz
    COMMAND ${CHRONARK_GZIP} -9nc ${CMAKE_SOURCE_DIR}/dist/changelog > ${CMAKE_BINARY_DIR}/dist/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  list(APPEND chronark_compressed ${CMAKE_BINARY_DIR}/dist/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${chronark_docdir})
  add_custom_target(chronark_man ALL DEPENDS ${chronark_compressed})
  # The package test runs cpack, which installs the compressed files.
  if(TARGET package_test)
    add_dependencies(package_test chronark_man)
  endif()
else()
  foreach(page ${chronark_pages})
    install(FILES ${CMAKE_BINARY_DIR}/dist/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/dist/changelog DESTINATION ${chronark_docdir})
endif()

# ---- CPack: the .deb ----
set(CPACK_PACKAGE_NAME chronark)
set(CPACK_PACKAGE_VERSION ${CHRONARK_VERSION})
set(CPACK_PACKAGE_VENDOR "CHRONARK developers")
set(CPACK_PACKAGE_CONTACT "CHRONARK developers <chronark-developers@lists.chronark.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode NTP client with a live 80x25 console")
# Lines of the extended description (CPack indents them for the control file).
set(CPACK_PACKAGE_DESCRIPTION "CHRONARK keeps the local clock in step with up to 22 NTP servers and\n\
shows the synchronisation live on a framed 80x25 terminal screen with\n\
function keys. It disciplines a virtual clock (the host clock is never\n\
touched) or, with CAP_SYS_TIME, the system clock. chronark-plot draws PNG\n\
charts from its log files, and a hardened systemd unit runs it as a service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# Installed programs without their symbol tables, as Debian ships them.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PACKAGE_NAME chronark)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "CHRONARK developers <chronark-developers@lists.chronark.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The charts need gnuplot and the plot script python3 with numpy; the clock
# client itself needs none of them, so they are only recommended (the plot
# script says what is missing when one is).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox, python3, python3-numpy")
# A time daemon as every Debian one is: it provides time-daemon and
# conflicts with (and replaces) every other provider, so installing it
# removes the machine's time service in one step (the unit's Conflicts= is
# then only a second guard).
set(CPACK_DEBIAN_PACKAGE_PROVIDES "time-daemon")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "time-daemon")
set(CPACK_DEBIAN_PACKAGE_REPLACES "time-daemon")
# Depends: the libraries the binary is really linked with, as dpkg-shlibdeps
# finds them; without dpkg-shlibdeps (dpkg-dev) the same list by hand.
find_program(CHRONARK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CHRONARK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libncursesw6 (>= 6), libtinfo6 (>= 6)")
endif()
# Plain file permissions in the package (0755 directories and programs,
# 0644 data), whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
