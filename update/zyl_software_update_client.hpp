#pragma once

#include <array>
#include <optional>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "update/text.hpp"

namespace zyl::update {

inline constexpr std::string_view PACKAGE_MAGIC{"ZYLUPD1\0", 8};
inline constexpr int PACKAGE_FORMAT = 1;
inline constexpr std::string_view PACKAGE_SUFFIX = ".zylupdate";
inline constexpr std::string_view PRODUCT_NAME = "ZYL-9220T";
inline constexpr std::size_t MAX_PACKAGE_BYTES = 67108864;
inline constexpr std::size_t MAX_METADATA_BYTES = 16384;
// The chassis software is written in C++: a download carrying its source or
// header files is not a protected release. Compared without regard to case.
inline constexpr std::array<std::string_view, 2> SOURCE_CODE_SUFFIXES{".cpp", ".hpp"};

class SoftwarePackageSelectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks a package's header and metadata (never its payload); returns a copy
// of the metadata object or throws SoftwarePackageSelectionError.
Json inspect_update_header(std::string_view package);

struct SelectedUpdate {
  std::string package;       // the package file's bytes
  std::string package_name;  // its file name, without folders
  Json metadata;
};

// Finds the one package in what the operator selected: a .zylupdate file, a
// ZIP holding one, or a folder holding one at any depth. Throws
// SoftwarePackageSelectionError, or std::filesystem::filesystem_error when a
// file cannot be read.
SelectedUpdate load_selected_update(const std::filesystem::path& path);

// Strict standard Base64 (alphabet, correct '=' fill, nothing else); nothing
// when the text is not valid.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace zyl::update
