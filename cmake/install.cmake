# Install rules and the Debian package.
#
#   bin/shfw                                  the program, with no run path: it
#                                             loads the system's libvortan.so
#   <libdir>/libvortan.so                     on Linux, the Linux bridge (i2c-dev,
#                                             spidev, GPIO character device): the
#                                             libvortan.so shfw finds by default
#   bin/shfw-sim                              runs that shfw against the simulator
#   <libdir>/shfw/simulator/libvortan.so      the simulated bridge, in a folder of
#                                             its own outside the library search
#                                             path, so that it never stands in
#                                             for a real bridge library
#   share/man/man1/shfw.1.gz, shfw-sim.1.gz   the manual page (and a link to it)
#   share/doc/shfw/README.md, README.simulator.md, linux-bridge.md,
#                  examples/wiring.conf
#
# `cpack -G DEB` in the build folder makes shfw_<version>_<arch>.deb.

set(SHFW_SIMULATOR_DIR "${CMAKE_INSTALL_LIBDIR}/shfw/simulator")

# The build tree's run path points at the simulator; the installed program
# gets none.
set_target_properties(shfw PROPERTIES INSTALL_RPATH "")
install(TARGETS shfw RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS vortan
  LIBRARY DESTINATION "${SHFW_SIMULATOR_DIR}"
  RUNTIME DESTINATION "${SHFW_SIMULATOR_DIR}")

if(TARGET vortan_linux)
  # In the loader's search path: the bridge library of the system.
  install(TARGETS vortan_linux LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES docs/linux-bridge.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES docs/wiring.conf.example DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
          RENAME wiring.conf)
endif()

install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES sim/README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME README.simulator.md)

if(NOT WIN32)
  # The wrapper finds the simulator by the path from its own folder to it.
  file(RELATIVE_PATH SHFW_SIM_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/shfw/simulator")
  configure_file(tools/shfw-sim.in "${PROJECT_BINARY_DIR}/shfw-sim" @ONLY)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/shfw-sim" DESTINATION "${CMAKE_INSTALL_BINDIR}")

  # The manual page, compressed as Debian keeps them; shfw-sim's page is a
  # link to it.
  find_program(SHFW_GZIP gzip REQUIRED)
  set(man_dir "${PROJECT_BINARY_DIR}/man")
  add_custom_command(
    OUTPUT "${man_dir}/shfw.1.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${man_dir}"
    COMMAND "${SHFW_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/docs/shfw.1" > "${man_dir}/shfw.1.gz"
    DEPENDS docs/shfw.1
    COMMENT "Compressing the manual page")
  add_custom_target(shfw_manual ALL DEPENDS "${man_dir}/shfw.1.gz")
  file(MAKE_DIRECTORY "${man_dir}")
  file(CREATE_LINK shfw.1.gz "${man_dir}/shfw-sim.1.gz" SYMBOLIC)
  install(FILES "${man_dir}/shfw.1.gz" "${man_dir}/shfw-sim.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# ---- The Debian package -------------------------------------------------------

set(SHFW_PACKAGE_MAINTAINER "shfw developers <shfw-dev@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shfw)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "shfw developers")
set(CPACK_PACKAGE_CONTACT "${SHFW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SHFW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for sensor-hub firmware over a VORTAN USB bridge")
# The long description; CPack puts the summary above it and indents it as
# the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "shfw is a console tool for firmware engineers on the bench: through a VORTAN
USB HID bridge adapter (Dravex or Tolmer) and its bridge library it talks to
the secondary loader of a sensor hub over I2C or SPI. From a single-key menu
it writes an application image into the hub's flash, reads an application
area back into a file, erases, reads and writes single pages and blocks,
sends the loader's identity, version, reset and boot commands and drives
the hub's IRQ line.

On Linux the package brings its own bridge library (libvortan.so), which
reaches the hub through the kernel's I2C (i2c-dev), SPI (spidev) and GPIO
character devices: a hub wired to the board, or to a USB adapter with a
kernel driver, named in /etc/shfw/wiring.conf. The package also holds a
simulated bridge with a simulated hub; shfw-sim runs shfw against it, so
the tool can be tried without any hardware.")
# Dependencies from the libraries the binaries need. Both bridge libraries
# are found in the package itself.
# dpkg-shlibdeps runs in the package's staging folder, so the folder is named
# relative to it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX REPLACE "^/" "" shfw_staged_simulator
       "${CPACK_PACKAGING_INSTALL_PREFIX}/${SHFW_SIMULATOR_DIR}")
string(REGEX REPLACE "^/" "" shfw_staged_libdir
       "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${shfw_staged_libdir};${shfw_staged_simulator}")
# A library in the loader's path: dpkg runs ldconfig after installing it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
