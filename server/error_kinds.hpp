#pragma once

#include <exception>

#include "link/error_kind.hpp"

namespace zyl::server {

// The kind of a failure by its type: the server's own refusals carry theirs
// (link::KindedError), the instrument's errors have one per class, a broken
// argument is a bad request, and anything else is internal.
link::ErrorKind error_kind_of(const std::exception& error);
link::ErrorKind error_kind_of(const std::exception_ptr& error);

}  // namespace zyl::server
