# Installation layout and the Debian package (cpack -G DEB, see scripts/package).
# Kept in one place so the area CMakeLists.txt files need no install lines.

include(GNUInstallDirs)

set(ZYL_PACKAGE_NAME zyl-signal-generator)
set(ZYL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/${ZYL_PACKAGE_NAME})
set(ZYL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${ZYL_PACKAGE_NAME})

# The window finds its images relative to its own folder, whatever the prefix.
if(TARGET zyl_gui)
  file(RELATIVE_PATH zyl_asset_rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/${ZYL_PACKAGE_NAME}/assets)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/gui/shell/asset_path.cpp TARGET_DIRECTORY zyl_gui
               APPEND PROPERTY COMPILE_DEFINITIONS ZYL_INSTALLED_ASSET_DIR="${zyl_asset_rel}")
endif()

# zyl-keypad-diag installs itself (tools/keypad_diag).
foreach(program zyl-gui zyl-laptop zylctl zyl-server zyl-sim-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION ${ZYL_SHARE_DIR}/assets
        FILES_MATCHING PATTERN "*.png")

set(zyl_pkg ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${zyl_pkg}/zyl-laptop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/assets/app_icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        RENAME zyl-laptop.png)
# Shipped, not enabled: the chassis's owner enables them (README).
install(FILES ${zyl_pkg}/systemd/zyl-server.service ${zyl_pkg}/systemd/zyl-touch-screen.service
        DESTINATION lib/systemd/system)
install(FILES ${zyl_pkg}/copyright DESTINATION ${ZYL_DOC_DIR})

# Manual pages and the changelog are shipped compressed, as Debian expects.
set(zyl_gz_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${zyl_gz_dir})
file(GLOB zyl_man_pages ${zyl_pkg}/man/*.1)
foreach(source ${zyl_man_pages} ${zyl_pkg}/changelog)
  get_filename_component(name ${source} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${zyl_gz_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  if(name STREQUAL "changelog")
    install(FILES ${zyl_gz_dir}/${name}.gz DESTINATION ${ZYL_DOC_DIR})
  else()
    install(FILES ${zyl_gz_dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZYL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZYL operator software")
set(CPACK_PACKAGE_CONTACT "ZYL operator software <operator-software@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator software of the ZYL-9220T RF signal generator")
set(CPACK_PACKAGE_DESCRIPTION
    "The touch-screen window of the chassis, the laptop window, scripted control
(zylctl), the keypad diagnostic and the hardware server, which serves the
synthesizer on a serial port or, without hardware, a simulated unit for
training.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-urw-base35")
# The chassis server announces its VXI-11 core channel to the system's
# portmapper, where VISA libraries and instrument finders ask for it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rpcbind")
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(ZYL_EXTRA_LIB_DIR)
  # Libraries taken from outside the package database (see scripts/test-arm64):
  # dpkg-shlibdeps cannot name their package, so it is named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ZYL_EXTRA_LIB_DIR})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "rpcbind, libpigpiod-if2-1")
endif()
include(CPack)

if(ZYL_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/packaging/CMakeLists.txt)
  add_subdirectory(tests/packaging)
endif()

# Not packaged: the check ./scripts/test-package runs from the unpacked
# package (tests/packaging/installed_laptop_check.cpp).
if(TARGET zyl_gui)
  add_executable(zyl-installed-laptop-check EXCLUDE_FROM_ALL
                 ${PROJECT_SOURCE_DIR}/tests/packaging/installed_laptop_check.cpp)
  target_link_libraries(zyl-installed-laptop-check PRIVATE zyl_gui)
endif()
