# Install rules, the Debian package and the Windows zip.
#
# On Linux (`cpack -G DEB` in the build folder makes shfw_<version>_<arch>.deb):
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
#   share/bash-completion/completions/shfw,   the shell completions, where
#   share/zsh/vendor-completions/_shfw,       bash, zsh and fish look for
#   share/fish/vendor_completions.d/shfw.fish those of a package
#   share/doc/shfw/copyright                  the licence, as Debian keeps it
#   share/doc/shfw/README.md, README.simulator.md, docs/*.md,
#                  examples/wiring.conf
#
# On Windows (the win preset; `cpack -G ZIP` makes shfw-<version>-win64.zip,
# everything in one folder of that name):
#
#   shfw.exe                          the program; it loads the libvortan.dll
#                                     beside it or on the system's DLL path
#   shfw-sim.cmd                      runs shfw against the simulator
#   simulator/shfw.exe, libvortan.dll the simulated bridge, with a copy of the
#                                     program that finds it before any other
#   shfw.html                         the manual page
#   README.md, README.simulator.md, docs/*.md, LICENSE.txt
#
# The version is the one of project() in CMakeLists.txt: the packages' names,
# the manual page's header and SHFW_VERSION in the program take it from there.

# ---- The manual page, with the version filled in ------------------------------

set(man_dir "${PROJECT_BINARY_DIR}/man")
configure_file(docs/shfw.1 "${man_dir}/shfw.1" @ONLY)

# ---- Documentation --------------------------------------------------------------

if(WIN32)
  set(SHFW_DOC_DIR .)
else()
  set(SHFW_DOC_DIR "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES README.md DESTINATION "${SHFW_DOC_DIR}")
install(FILES sim/README.md DESTINATION "${SHFW_DOC_DIR}" RENAME README.simulator.md)
install(DIRECTORY docs/ DESTINATION "${SHFW_DOC_DIR}/docs" FILES_MATCHING PATTERN "*.md")

if(WIN32)
  # ---- Windows --------------------------------------------------------------------

  install(TARGETS shfw RUNTIME DESTINATION .)
  # The simulator gets a folder of its own with a copy of the program, so that
  # it is used only when asked for (shfw-sim.cmd) and always then: Windows
  # looks for a DLL in the program's own folder before anywhere else, so a
  # real libvortan.dll put beside the top-level shfw.exe, or one on the system
  # path, never takes the simulator's place, nor the simulator the real one's.
  install(TARGETS shfw RUNTIME DESTINATION simulator)
  # (Its import library is for linking only and stays out.)
  install(TARGETS vortan
    RUNTIME DESTINATION simulator
    ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
  # A batch file with the line ends cmd.exe expects.
  configure_file(tools/shfw-sim.cmd "${PROJECT_BINARY_DIR}/shfw-sim.cmd" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/shfw-sim.cmd" DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

  # The manual page as HTML, for a system without man.
  find_program(SHFW_MANDOC mandoc)
  if(SHFW_MANDOC)
    add_custom_command(
      OUTPUT "${man_dir}/shfw.html"
      COMMAND "${SHFW_MANDOC}" -man -Thtml "${man_dir}/shfw.1" > "${man_dir}/shfw.html"
      DEPENDS "${man_dir}/shfw.1"
      COMMENT "Rendering the manual page as HTML")
    add_custom_target(shfw_manual ALL DEPENDS "${man_dir}/shfw.html")
    install(FILES "${man_dir}/shfw.html" DESTINATION .)
  else()
    message(WARNING "mandoc is missing (tools/packages.txt): the zip will have no manual page")
  endif()
else()
  # ---- Linux ----------------------------------------------------------------------

  set(SHFW_SIMULATOR_DIR "${CMAKE_INSTALL_LIBDIR}/shfw/simulator")

  # The build tree's run path points at the simulator (CMakeLists.txt); the
  # installed program gets none.
  set_target_properties(shfw PROPERTIES INSTALL_RPATH "")
  install(TARGETS shfw RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:shfw>\")")
  install(TARGETS vortan LIBRARY DESTINATION "${SHFW_SIMULATOR_DIR}")

  if(TARGET vortan_linux)
    # In the loader's search path: the bridge library of the system.
    install(TARGETS vortan_linux LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    install(FILES docs/wiring.conf.example DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
            RENAME wiring.conf)
  endif()

  # The wrapper finds the simulator by the path from its own folder to it.
  file(RELATIVE_PATH SHFW_SIM_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/shfw/simulator")
  configure_file(tools/shfw-sim.in "${PROJECT_BINARY_DIR}/shfw-sim" @ONLY)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/shfw-sim" DESTINATION "${CMAKE_INSTALL_BINDIR}")

  # The shell completions, written by the program from its own tables.
  set(completion_dir "${PROJECT_BINARY_DIR}/completions")
  set(completion_files "${completion_dir}/shfw" "${completion_dir}/_shfw"
                       "${completion_dir}/shfw.fish")
  add_custom_command(
    OUTPUT ${completion_files}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${completion_dir}"
    COMMAND "$<TARGET_FILE:shfw>" completion bash > "${completion_dir}/shfw"
    COMMAND "$<TARGET_FILE:shfw>" completion zsh > "${completion_dir}/_shfw"
    COMMAND "$<TARGET_FILE:shfw>" completion fish > "${completion_dir}/shfw.fish"
    DEPENDS shfw
    COMMENT "Writing the shell completions")
  add_custom_target(shfw_completions ALL DEPENDS ${completion_files})
  install(FILES "${completion_dir}/shfw"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  install(FILES "${completion_dir}/_shfw" DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
  install(FILES "${completion_dir}/shfw.fish"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")

  # The manual page, compressed as Debian keeps them; shfw-sim's page is a
  # link to it.
  find_program(SHFW_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT "${man_dir}/shfw.1.gz"
    COMMAND "${SHFW_GZIP}" -9 -n -c "${man_dir}/shfw.1" > "${man_dir}/shfw.1.gz"
    DEPENDS "${man_dir}/shfw.1"
    COMMENT "Compressing the manual page")
  add_custom_target(shfw_manual ALL DEPENDS "${man_dir}/shfw.1.gz")
  file(CREATE_LINK shfw.1.gz "${man_dir}/shfw-sim.1.gz" SYMBOLIC)
  install(FILES "${man_dir}/shfw.1.gz" "${man_dir}/shfw-sim.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  # The licence in Debian's machine-readable copyright format: LICENSE's
  # grant and disclaimer as the Expat licence text, each line indented by
  # one blank and each empty line a lone dot.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
  file(STRINGS LICENSE shfw_license_lines)
  set(shfw_license_text "")
  set(shfw_in_text OFF)
  foreach(line IN LISTS shfw_license_lines)
    if(line MATCHES "^Permission is hereby granted")
      set(shfw_in_text ON)
    endif()
    if(shfw_in_text)
      if(line STREQUAL "")
        string(APPEND shfw_license_text " .\n")
      else()
        string(APPEND shfw_license_text " ${line}\n")
      endif()
    endif()
  endforeach()
  file(STRINGS LICENSE shfw_copyright_line REGEX "^Copyright ")
  string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" shfw_copyright_line "${shfw_copyright_line}")
  file(WRITE "${PROJECT_BINARY_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Comment: The MIT licence, which Debian names Expat.

Files: *
Copyright: ${shfw_copyright_line}
License: Expat

License: Expat
${shfw_license_text}")
  install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()

# ---- The packages ---------------------------------------------------------------

set(SHFW_PACKAGE_MAINTAINER "the shfw authors <shfw-authors@example.org>" CACHE STRING
    "The Maintainer field of the Debian package: whoever publishes it")

set(CPACK_PACKAGE_NAME shfw)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the shfw authors")
set(CPACK_PACKAGE_CONTACT "${SHFW_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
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
  # dpkg-shlibdeps runs in the package's staging folder, so the folder is
  # named relative to it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  string(REGEX REPLACE "^/" "" shfw_staged_simulator
         "${CPACK_PACKAGING_INSTALL_PREFIX}/${SHFW_SIMULATOR_DIR}")
  string(REGEX REPLACE "^/" "" shfw_staged_libdir
         "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${shfw_staged_libdir};${shfw_staged_simulator}")
  # SQLite and libpq are loaded only for a record store (--records), so
  # dpkg-shlibdeps cannot see them: SQLite is the store of one machine,
  # libpq the client of a store on a PostgreSQL server.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.35)")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5")
  # A library in the loader's path: dpkg runs ldconfig after installing it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
