#pragma once

#include <exception>
#include <string>

#include "link/error_kind.hpp"

namespace zyl::tools {

// zylctl's exit status for each kind of refusal the server names. Any other
// failure (the server unreachable, a local check, a server too old to name
// kinds) exits with GENERAL_FAILURE, as every failure did before kinds; the
// usage errors of the command line keep CLI11's statuses (100 and above).
struct KindStatus {
  link::ErrorKind kind;
  int status;
};
inline constexpr int GENERAL_FAILURE = 1;
inline constexpr KindStatus KIND_STATUSES[] = {
    {link::ErrorKind::rejected, 10},   {link::ErrorKind::not_confirmed, 11}, {link::ErrorKind::out_of_range, 12},
    {link::ErrorKind::conflict, 13},   {link::ErrorKind::lost_link, 14},     {link::ErrorKind::not_verified, 15},
    {link::ErrorKind::busy, 16},       {link::ErrorKind::controlled, 17},    {link::ErrorKind::bad_request, 18},
    {link::ErrorKind::internal, 19},
};

// The status for a failure: its kind's when it is a refusal of the server
// that names one, else GENERAL_FAILURE.
int exit_status_of(const std::exception& error);

// The table above as --help shows it.
std::string exit_status_help();

}  // namespace zyl::tools
