# Debian packages: run `cpack -G DEB` in the build folder after a build.
#   orvane        the desktop program, its desktop entry and icon (install
#                 component "desktop")
#   orvane-relay  the headless relay and its systemd user units (component
#                 "orvane-relay")
# Library dependencies are worked out by dpkg-shlibdeps (dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Tandemix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvane maintainers <orvane@tandemix.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lend your GLM provider capacity through the Tandemix marketplace")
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
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "Orvane desktop program: lend your GLM provider capacity\nA window with the setup wizard and the dashboard of the relay that carries marketplace buyers' requests to the GLM provider with your own key, which never leaves the machine.")
set(CPACK_DEBIAN_ORVANE-RELAY_PACKAGE_NAME orvane-relay)
set(CPACK_DEBIAN_ORVANE-RELAY_DESCRIPTION
  "Orvane relay without a desktop, for servers and NAS boxes\nSigns in, takes the provider key and runs the relay from a terminal, with an optional dashboard in a browser and a Prometheus metrics endpoint. systemd user units included.")

# The packages are made from what is already built: installing does not build
# everything first (CI packs the binaries its test run just used).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(CPack)
