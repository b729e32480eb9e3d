/*
 * Turns the operator's choice, a folder, a ZIP archive or a package file, into package bytes, a
 * bare file name and parsed metadata. load_selected_update picks the loader from the path and then
 * passes the bytes through inspect_update_header, whichever way they came. A package is laid out
 * as magic, four-byte length, JSON metadata, payload and a 32-byte trailer. The inspection judges
 * form and sizes: the payload hash is tested for its spelling, and the trailer only counts toward
 * the lengths. Unsuitable selections are refused with one exception type, while file system errors
 * pass through as they are.
 */
#include "update/zyl_software_update_client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "instrument/utf8.hpp"
#include "update/zip_reader.hpp"

namespace zyl::update {
namespace {

// Being noreturn lets select_from_zip end in its catch block without a return value.
[[noreturn]] void refuse(const std::string& message) { throw SoftwarePackageSelectionError(message); }

constexpr std::size_t LENGTH_FIELD = 4;
constexpr std::size_t TRAILER_BYTES = 32;

// Big-endian: 00 00 01 2C gives 300. The cast keeps bytes of 0x80 and above from being
// sign-extended. The caller must make sure that four bytes exist at the offset.
std::uint32_t read_be32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}


// The metadata's integer fields: an empty value (absent, null, false, zero,
// empty text) reads as 0, one that cannot be read as an integer as nothing.
std::optional<std::int64_t> metadata_integer(const Json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || json_is_empty(*it)) return 0;
  // An empty optional is unequal to every number, so callers can compare the result directly and
  // an unreadable field fails like a wrong one.
  return json_integer(*it);
}

std::string metadata_text(const Json& metadata, const char* key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : json_text(*it);
}

// Reads at most limit + 1 bytes, enough to tell an oversized file without
// loading all of it. The buffer follows the file's size, so a small package
// costs only its own bytes.
std::string read_file_bounded(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  // A result longer than the limit is returned, not refused here; the size check in
  // inspect_update_header turns it down.
  const std::size_t wanted = limit + 1;
  std::string data;
  std::error_code size_error;
  // A failure here costs only the reservation; the read loop does not depend on the reported size.
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  // Exactly the file plus one byte to notice growth; capped at the limit.
  if (!size_error) data.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(size + 1, wanted)));
  char chunk[65536];
  while (data.size() < wanted) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, wanted - data.size())));
    // The last read usually comes up short and sets fail, yet its bytes are valid, so they are
    // appended before the stream is tested.
    if (in.gcount() > 0) data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  }
  return data;
}

bool is_package_name(std::string_view name) { return ends_with_ignoring_case(name, PACKAGE_SUFFIX); }

bool is_source_code_name(std::string_view name) {
  return std::any_of(SOURCE_CODE_SUFFIXES.begin(), SOURCE_CODE_SUFFIXES.end(),
                     [&](std::string_view suffix) { return ends_with_ignoring_case(name, suffix); });
}

// Member name without its folder part; both separators count, so a name
// written with backslashes cannot carry a folder into the package name.
std::string bare_member_name(std::string_view name) {
  // "docs/a\b.zylupdate" gives "b.zylupdate"; a name without a separator is kept whole.
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

SelectedUpdate select_from_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && is_package_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  // Subfolders were searched too, so two copies of one package in different places are refused,
  // not chosen between.
  if (found.size() != 1) refuse("The selected folder must contain exactly one .zylupdate file");
  // The metadata stays empty in each loader; load_selected_update fills it in afterwards.
  return {read_file_bounded(found.front(), MAX_PACKAGE_BYTES), found.front().filename().string(), {}};
}

SelectedUpdate select_from_zip(const std::filesystem::path& path) {
  try {
    const ZipReader archive(path);
    // The pointers lead into the archive's own member list and are valid only while the reader
    // exists.
    std::vector<const ZipMember*> packages;
    // A pass of its own before packages are counted, so a source file is refused wherever it
    // stands in the archive and whatever else the archive holds.
    for (const auto& member : archive.members()) {
      if (member.is_folder) continue;
      if (is_source_code_name(member.name)) {
        refuse("The selected download exposes source files and is not a protected release");
      }
    }
    for (const auto& member : archive.members()) {
      if (!member.is_folder && is_package_name(member.name)) packages.push_back(&member);
    }
    if (packages.size() != 1) refuse("The selected ZIP must contain exactly one .zylupdate file");
    const ZipMember& member = *packages.front();
    // Judged by the declared size before anything is unpacked; read() then holds the member to
    // that size.
    if (member.size > MAX_PACKAGE_BYTES) refuse("Software update package exceeds the size limit");
    return {archive.read(member), bare_member_name(member.name), {}};
  } catch (const ZipFormatError&) {
    // Reached for a damaged archive and also for a damaged member, since read() runs inside the
    // try. A filesystem_error from opening the file is not caught and goes on to the caller.
    refuse("The selected ZIP file is invalid");
  }
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // One table lookup per digit: upload chunks run to tens of megabytes.
  static const auto VALUES = [] {
    std::array<std::int8_t, 256> values{};
    // Every byte outside the alphabet stays at -1, so blanks, line breaks and a misplaced '=' are
    // refused.
    values.fill(-1);
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  // Text without its padding is refused, while empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  const std::string_view digits = text.substr(0, text.size() - fill);
  // A group needs at least two digits before its fill.
  if (fill > 0 && digits.size() % 4 + fill != 4) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : digits) {
    const std::int8_t value = VALUES[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Fewer than 8 bits are pending before each digit, so one digit completes at most one byte.
    // For "QUI=" the values 16, 20 and 8 give 'A' after the second digit and 'B' after the third,
    // and the two bits left over are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

Json inspect_update_header(std::string_view package) {
  if (package.empty() || package.size() > MAX_PACKAGE_BYTES) {
    refuse("Software update package size is outside the allowed range");
  }
  if (package.substr(0, PACKAGE_MAGIC.size()) != PACKAGE_MAGIC) refuse("This is not an ZYL software update package");
  const std::size_t header = PACKAGE_MAGIC.size() + LENGTH_FIELD;
  // The least possible package has one byte of metadata and one of payload. This also guarantees
  // that the length field read next lies inside the view.
  if (package.size() < header + 2 + TRAILER_BYTES) refuse("Software update package is truncated");
  const std::size_t metadata_size = read_be32(package, PACKAGE_MAGIC.size());
  if (metadata_size < 1 || metadata_size > MAX_METADATA_BYTES) refuse("Software update metadata size is invalid");
  // Compared as a sum, so the subtraction below cannot wrap; from here on the payload has at least
  // one byte.
  if (header + metadata_size + TRAILER_BYTES >= package.size()) refuse("Software update package has no payload");
  const std::size_t payload_size = package.size() - header - metadata_size - TRAILER_BYTES;

  const std::string_view metadata_bytes = package.substr(header, metadata_size);
  // JSON text carries no byte-order mark.
  const bool has_bom = metadata_bytes.substr(0, 3) == "\xEF\xBB\xBF";
  // Starts out discarded so that a byte-order mark, broken UTF-8 and a failed parse all meet the
  // same refusal. The mark needs its own test because the parser would skip it, and the false
  // argument makes parse return a discarded value instead of throwing.
  Json metadata = Json::value_t::discarded;
  if (!has_bom && instrument::is_valid_utf8(metadata_bytes)) metadata = Json::parse(metadata_bytes, nullptr, false);
  if (metadata.is_discarded()) refuse("Software update metadata is invalid");
  if (!metadata.is_object()) refuse("Software update metadata must be an object");

  if (metadata_integer(metadata, "format") != PACKAGE_FORMAT) refuse("Software update package format is unsupported");
  if (metadata_text(metadata, "product") != PRODUCT_NAME) refuse("Software update targets a different product");
  const std::string release = metadata_text(metadata, "release");
  // Counts code points after stripping, so a release of blanks has length 0 and is refused. The
  // metadata keeps the text unstripped.
  const std::size_t release_length = utf8_length(strip_unicode(release));
  if (release_length < 1 || release_length > 80) refuse("Software update release identifier is invalid");
  // A missing size reads as 0 and cannot match, because the payload is never empty here.
  if (metadata_integer(metadata, "payload_size") != static_cast<std::int64_t>(payload_size)) {
    refuse("Software update payload size does not match");
  }
  // A missing nonce becomes empty text, which decodes successfully and is then refused for its
  // length.
  const std::optional<std::string> nonce = decode_base64_strict(metadata_text(metadata, "nonce"));
  if (!nonce) refuse("Software update nonce is invalid");
  if (nonce->size() != 12) refuse("Software update nonce has an invalid length");
  // Upper-case digits are accepted; the returned metadata keeps the original spelling.
  const std::string hash = to_lower_ascii(metadata_text(metadata, "payload_sha256"));
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    refuse("Software update payload hash is invalid");
  }
  return metadata;
}

SelectedUpdate load_selected_update(const std::filesystem::path& path) {
  SelectedUpdate selected;
  // Tested before the extension, so a folder whose name ends in .zip is searched as a folder.
  if (std::filesystem::is_directory(path)) {
    selected = select_from_folder(path);
  } else if (to_lower_ascii(path.extension().string()) == ".zip") {
    selected = select_from_zip(path);
  } else {
    if (to_lower_ascii(path.extension().string()) != PACKAGE_SUFFIX) {
      refuse("Select an ZYL software-update ZIP or .zylupdate file");
    }
    selected = {read_file_bounded(path, MAX_PACKAGE_BYTES), path.filename().string(), {}};
  }
  // Runs for all three sources and needs the package in place first. If it throws, the caller
  // receives no selection at all.
  selected.metadata = inspect_update_header(selected.package);
  return selected;
}

}  // namespace zyl::update
