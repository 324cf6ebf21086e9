# Cross build for 64-bit ARM (Raspberry Pi, ARM servers and NAS boxes) with
# Debian's cross compiler (crossbuild-essential-arm64) and its multiarch
# packages: the :arm64 -dev packages put their libraries in
# /usr/lib/aarch64-linux-gnu beside the host's, found through the library
# architecture. Programs built here run under qemu-user, so ctest runs the
# test programs as on the board; tools the build runs are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
find_program(ORVANE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_QEMU_AARCH64})
# dpkg-shlibdeps and cpack name the package's architecture from here.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
