# Debian packages: run `cpack -G DEB` in the build folder after a build.
#   orvane        the desktop program, its desktop entry and icon (install
#                 component "desktop")
#   orvane-relay  the headless relay and its systemd user units (component
#                 "orvane-relay")
# Library dependencies are worked out by dpkg-shlibdeps (dpkg-dev).
# Each package also carries what Debian's policy asks of any package (and
# `cmake --install` installs the same): its manual page, the copyright file
# and the changelog, and for orvane-relay its bash completion.
# tests/packaging checks them with lintian.

# The manual pages and the changelog, gzipped as policy asks (-9, and -n for
# the same bytes every build). Made when configuring, so the packages can be
# made from any set of built targets.
set(ORVANE_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
function(orvane_gzip source gz)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${gz} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()
# A page NAME.LANG.1.in is NAME's page in that language (LANG a locale name).
foreach(page orvane orvane-relay orvane-relay.zh_CN)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1.in ${ORVANE_DOC_DIR}/${page}.1 @ONLY)
  orvane_gzip(${ORVANE_DOC_DIR}/${page}.1 ${ORVANE_DOC_DIR}/${page}.1.gz)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
orvane_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${ORVANE_DOC_DIR}/changelog.gz)

# The shipped programs as Debian builds its own: bound at load time (a
# read-only relocation table from the start), and, when stripped for a
# package, without the compiler's notes, as dh_strip leaves them.
function(orvane_shipped_program component target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS "LINKER:-z,relro,-z,now")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${target}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
endfunction()
orvane_shipped_program(orvane-relay orvane-relay)
if(ORVANE_BUILD_SHELL)
  orvane_shipped_program(desktop orvane)
endif()

# Both packages come from one source; each package's documents go with its
# install component. The manual page is named after the package's program.
function(orvane_package_docs component package)
  install(FILES ${ORVANE_DOC_DIR}/${package}.1.gz DESTINATION share/man/man1 COMPONENT ${component})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${ORVANE_DOC_DIR}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()
orvane_package_docs(orvane-relay orvane-relay)
install(FILES ${ORVANE_DOC_DIR}/orvane-relay.zh_CN.1.gz DESTINATION share/man/zh_CN/man1 RENAME orvane-relay.1.gz
        COMPONENT orvane-relay)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/orvane-relay
        DESTINATION share/bash-completion/completions COMPONENT orvane-relay)
if(ORVANE_BUILD_SHELL)
  orvane_package_docs(desktop orvane)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Tandemix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvane maintainers <orvane@tandemix.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENTS_ALL orvane-relay)
if(ORVANE_BUILD_SHELL)
  list(PREPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME orvane)
# A description's first line is the synopsis; the others are its extended
# text, each under 80 columns (an empty line separates paragraphs).
set(ORVANE_DEB_ABOUT
"Orvane keeps one outbound WebSocket tunnel open to the Tandemix platform,
replays each marketplace buyer's request against the GLM provider with your
own key, and streams the answer back. The key never leaves the machine.
")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
"desktop program that lends a GLM provider account to Tandemix buyers
${ORVANE_DEB_ABOUT}
This package holds orvane, a window with the setup wizard and the dashboard.
For a machine without a desktop, see orvane-relay.")
set(CPACK_DEBIAN_ORVANE-RELAY_PACKAGE_NAME orvane-relay)
set(CPACK_DEBIAN_ORVANE-RELAY_DESCRIPTION
"relay without a desktop that lends a GLM provider account to Tandemix buyers
${ORVANE_DEB_ABOUT}
This package holds orvane-relay, for servers and NAS boxes: it signs in,
takes the provider key and runs from a terminal or as a systemd user service,
with an optional dashboard in a browser and a Prometheus metrics endpoint.")
set(CPACK_DEBIAN_ORVANE-RELAY_PACKAGE_SOURCE orvane)

# The packages are made from what is already built: installing does not build
# everything first (CI packs the binaries its test run just used).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(CPack)
