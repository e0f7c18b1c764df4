# The install step of the package fixture: cpack runs this in place of its
# own install of the build tree, which first builds the tree (its
# "preinstall" target) and so could relink programs under the tests running
# beside it. This installs what the tree holds as it is, with the
# package's prefix and stripped as cpack's own step would; cpack has set
# DESTDIR to its staging directory.
set(CMAKE_INSTALL_PREFIX "${CPACK_PACKAGING_INSTALL_PREFIX}")
if(CPACK_STRIP_FILES)
  set(CMAKE_INSTALL_DO_STRIP 1)
endif()
set(CMAKE_INSTALL_CONFIG_NAME "${CHRONARK_PACKAGE_CONFIG}")
include("${CHRONARK_PACKAGE_BUILD_DIR}/cmake_install.cmake")
