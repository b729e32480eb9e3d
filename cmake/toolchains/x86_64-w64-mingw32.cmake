# Cross build of the laptop for 64-bit Windows with Debian's mingw-w64 (the
# posix thread model, for std::thread). scripts/windows builds Qt and the other
# libraries for it and passes their prefix as ZYL_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# ZYL_WINDOWS_QT_PREFIX: where scripts/windows installed Qt for mingw.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZYL_WINDOWS_PREFIX} ${ZYL_WINDOWS_QT_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ZYL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${ZYL_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Qt's build tools (moc, rcc, uic) run on the host.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
