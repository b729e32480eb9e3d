#pragma once

#include <string>

namespace zyl::gui {

// A text without the white space around it, as the window's fields take it.
std::string trimmed(const std::string& text);

// How the window names a unit: "ZYL-9220T S/N {serial}", and its custom name
// in brackets when it has one.
std::string unit_text(const std::string& serial, const std::string& name = {});

}  // namespace zyl::gui
