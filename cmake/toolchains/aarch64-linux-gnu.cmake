# Cross build for the chassis (arm64) with Debian's cross compiler and the
# arm64 libraries installed beside the host's (dpkg multiarch):
#   dpkg --add-architecture arm64; apt-get install g++-aarch64-linux-gnu libfoo-dev:arm64 ...
# scripts/test-arm64 installs them, builds, and runs the tests under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# GCC notes an ABI change of 2017 on every function passing a pair of doubles.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Libraries and config files from the arm64 side only; programs (moc, pkg-config)
# from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Qt's build tools run on the host.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# Test programs (and the test discovery) run under user-mode emulation;
# QEMU_LD_PREFIX, set by the caller, points it at extra arm64 libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 CACHE FILEPATH "")

# Libraries that Debian cannot install beside the host's are unpacked into a
# folder of their own (scripts/test-arm64); the linker looks there too.
if(ZYL_EXTRA_LIB_DIR)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${ZYL_EXTRA_LIB_DIR} -Wl,-rpath-link,${ZYL_EXTRA_LIB_DIR}")
  endforeach()
endif()
