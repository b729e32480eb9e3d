# The libraries of the Windows laptop's build: Qt, OpenSSL's libcrypto,
# libzip, hidapi (Windows backend), fmt and spdlog cross-built from Debian's
# sources by scripts/windows into ZYL_WINDOWS_PREFIX (Qt into its own prefix,
# given as CMAKE_PREFIX_PATH); zlib from mingw-w64's package; the
# header-only libraries as Debian installs them.
if(NOT ZYL_WINDOWS_PREFIX)
  message(FATAL_ERROR "The Windows build needs ZYL_WINDOWS_PREFIX (scripts/windows sets it)")
endif()
set(zyl_win_include ${ZYL_WINDOWS_PREFIX}/include)
set(zyl_win_lib ${ZYL_WINDOWS_PREFIX}/lib)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)

function(zyl_windows_library name)
  cmake_parse_arguments(arg "" "" "INCLUDE;LIBS;DEFINES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

zyl_windows_library(nlohmann_json::nlohmann_json INCLUDE ${zyl_win_include})
zyl_windows_library(Boost::headers INCLUDE ${zyl_win_include})
zyl_windows_library(CLI11::CLI11 INCLUDE ${zyl_win_include})
# Static archives as imported libraries, so that what each needs is linked
# after it.
function(zyl_windows_archive name file)
  cmake_parse_arguments(arg "" "" "INCLUDE;LIBS;DEFINES" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${zyl_win_lib}/${file}
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

zyl_windows_archive(OpenSSL::Crypto libcrypto.a INCLUDE ${zyl_win_include} LIBS "ws2_32;crypt32")
zyl_windows_archive(PkgConfig::LIBZIP libzip.a INCLUDE ${zyl_win_include} LIBS ZLIB::ZLIB DEFINES ZIP_STATIC)
zyl_windows_archive(PkgConfig::HIDAPI libhidapi.a INCLUDE ${zyl_win_include}/hidapi)
