# The Windows laptop's folder: the program with its images beside it
# (scripts/windows adds the DLLs and the platform plugin, then the installer).
if(TARGET zyl_gui)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/gui/shell/asset_path.cpp TARGET_DIRECTORY zyl_gui
               APPEND PROPERTY COMPILE_DEFINITIONS ZYL_INSTALLED_ASSET_DIR="assets")
endif()
install(TARGETS zyl-laptop RUNTIME DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets DESTINATION .)
