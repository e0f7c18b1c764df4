# Install rules and the Debian package of chronark.
#
#   cmake --build build && cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB          -> chronark_1.2.0_<arch>.deb

include(GNUInstallDirs)

set(CHRONARK_VERSION ${PROJECT_VERSION})

install(TARGETS chronark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/chronark-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit goes to <prefix>/lib/systemd/system: /usr/lib/systemd/system in
# the package, which systemd searches on merged and split /usr alike.  It
# names /usr/bin/chronark, so it is meant for the /usr prefix of the package
# (or a plain `--prefix /usr` install).
install(FILES ${CMAKE_SOURCE_DIR}/dist/chronark.service DESTINATION lib/systemd/system)

# Debian wants manual pages compressed with gzip -9n (no name, no time
# stamp, so the package is reproducible); without gzip the page is
# installed as it is, which man reads just as well.
find_program(CHRONARK_GZIP gzip)
if(CHRONARK_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/dist/chronark.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
    COMMAND ${CHRONARK_GZIP} -9nc ${CMAKE_SOURCE_DIR}/dist/chronark.1 > ${CMAKE_BINARY_DIR}/dist/chronark.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/chronark.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(chronark_man ALL DEPENDS ${CMAKE_BINARY_DIR}/dist/chronark.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/dist/chronark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The package test runs cpack, which installs the compressed page.
  if(TARGET package_test)
    add_dependencies(package_test chronark_man)
  endif()
else()
  install(FILES ${CMAKE_SOURCE_DIR}/dist/chronark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- CPack: the .deb ----
set(CPACK_PACKAGE_NAME chronark)
set(CPACK_PACKAGE_VERSION ${CHRONARK_VERSION})
set(CPACK_PACKAGE_VENDOR "CHRONARK developers")
set(CPACK_PACKAGE_CONTACT "CHRONARK developers <chronark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode NTP client with a live 80x25 console")
# Lines of the extended description (CPack indents them for the control file).
set(CPACK_PACKAGE_DESCRIPTION "CHRONARK keeps the local clock in step with up to 22 NTP servers and\n\
shows the synchronisation live on a framed 80x25 terminal screen with\n\
function keys. It disciplines a virtual clock (the host clock is never\n\
touched) or, with CAP_SYS_TIME, the system clock. chronark-plot draws PNG\n\
charts from its log files, and a hardened systemd unit runs it as a service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_NAME chronark)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "CHRONARK developers <chronark@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The charts need gnuplot and the plot script python3; the clock client
# itself needs neither, so they are only recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox, python3")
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
