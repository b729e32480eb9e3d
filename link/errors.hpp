#pragma once

#include <stdexcept>
#include <string>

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

class LinkRejectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zyl::link
