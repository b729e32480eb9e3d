// Feeds arbitrary files to the saved-sweep reader. Nothing may crash, the
// only error allowed out is the reader's own, and whatever it accepts must
// clamp into the unit's limits and survive being saved and read again.
// The same bytes also go through the file-name rule, which must never yield
// a path.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "instrument/sweep_file.hpp"

namespace {

using namespace zyl::instrument;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_sweep(const SavedSweep& sweep) {
  const SweepFrequencyLimits limits{20.0, 22000.0};
  const LoadedSweep loaded = clamp_to_limits(sweep, limits);
  if (sweep.form == SweepFileForm::FREQUENCY) {
    check(std::isfinite(sweep.dwell_ms) && loaded.dwell_ms == sweep.dwell_ms);
    for (double mhz : {loaded.start_mhz, loaded.stop_mhz}) check(mhz >= limits.minimum_mhz && mhz <= limits.maximum_mhz);
    check(loaded.step_mhz >= 1e-6 && loaded.step_mhz <= limits.maximum_mhz);
  } else {
    check(!sweep.frequencies_hz.empty() && loaded.list_mhz.size() == sweep.frequencies_hz.size());
    for (double mhz : loaded.list_mhz) check(mhz >= limits.minimum_mhz && mhz <= limits.maximum_mhz);
  }
  SavedSweep expected = sweep;
  if (expected.form == SweepFileForm::BARE_LIST) expected.form = SweepFileForm::LIST;
  check(parse_sweep_file(format_sweep_file(sweep)) == expected);
}

void check_name(std::string_view text) {
  try {
    const std::string name = safe_csv_name(text);
    check(name.size() > 4 && name.ends_with(".csv"));
    check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    // Only the ending holds a point, so no name is "." or ".." or hidden.
    check(name.find('\0') == std::string::npos && name.find('.') == name.size() - 4);
  } catch (const SweepFileError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check_sweep(parse_sweep_file(bytes));
  } catch (const SweepFileError&) {
  }
  check_name(bytes.substr(0, 300));
  return 0;
}
