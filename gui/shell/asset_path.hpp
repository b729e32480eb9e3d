#pragma once

#include <string>

namespace zyl::gui {

// Path of an image file by its name: ZYL_ASSET_DIR when set (a packaged
// application points it at its resource folder), else the "assets" folder
// beside the program (a build tree), else the installed share folder found
// from the program's own folder, else the source tree's assets. Only builds the
// path; the file itself is not checked.
std::string asset_path(const std::string& filename);

// The same rule for a given program folder, so the lookup order can be tried
// on a folder layout without starting a program from it.
std::string asset_path_from(const std::string& program_dir, const std::string& filename);

// Where the installed images lie relative to the installed program
// ("../share/<package>/assets" for the usual prefixes).
std::string installed_asset_dir_from_program();

}  // namespace zyl::gui
