#pragma once

#include <string>

namespace zyl::gui {

// Path of an image file by its name: ZYL_ASSET_DIR when set (a packaged
// application points it at its resource folder), else the "assets" folder
// beside the program, else the source tree's assets. Only builds the path.
std::string asset_path(const std::string& filename);

}  // namespace zyl::gui
