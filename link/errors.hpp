#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "link/error_kind.hpp"

namespace zyl::link {

// Errors of the link to the hardware server. Transport failures are
// LinkIOError (time-outs and connection losses are kinds of it); a server
// that answers "no" is a LinkRejectionError, which is no transport failure.
class LinkIOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LinkTimeoutError : public LinkIOError {
 public:
  using LinkIOError::LinkIOError;
};

class LinkConnectionError : public LinkIOError {
 public:
  using LinkIOError::LinkIOError;
};

// A peer sent something that is no message of the protocol (not JSON, not an
// object, nested beyond reason), or a message is too large for its transport.
class LinkProtocolError : public LinkIOError {
 public:
  using LinkIOError::LinkIOError;
};

// The server's refusal: its text, and its kind when the reply named one
// this build knows (an older server names none).
class LinkRejectionError : public std::runtime_error {
 public:
  explicit LinkRejectionError(const std::string& what, std::optional<ErrorKind> kind = std::nullopt)
      : std::runtime_error(what), kind_(kind) {}
  std::optional<ErrorKind> kind() const { return kind_; }

 private:
  std::optional<ErrorKind> kind_;
};

}  // namespace zyl::link
