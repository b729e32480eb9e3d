#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zyl::link {

// Why the server refused a request, as a failed reply names it beside its
// text ("error_kind"). A client that knows the kind need not read the text;
// one that does not know the member ignores it.
enum class ErrorKind {
  rejected,       // the unit refused the operation (the module answered no, or the unit cannot do it)
  not_confirmed,  // the write was sent but the unit's readback differs
  out_of_range,   // a value outside what the unit takes
  conflict,       // a safety rule or the present settings forbid it (RF on while too hot)
  lost_link,      // the unit's module did not answer, or its link failed
  not_verified,   // no verified module to act on
  busy,           // an update or another operation owns the unit for now
  controlled,     // another computer holds control of the unit
  bad_request,    // the request is malformed or names nothing known
  internal,       // the server failed in a way it did not foresee
};

// Each kind with its word on the wire, in the enum's order.
struct ErrorKindWord {
  ErrorKind kind;
  std::string_view word;
};
inline constexpr ErrorKindWord ERROR_KIND_WORDS[] = {
    {ErrorKind::rejected, "rejected"},
    {ErrorKind::not_confirmed, "not_confirmed"},
    {ErrorKind::out_of_range, "out_of_range"},
    {ErrorKind::conflict, "conflict"},
    {ErrorKind::lost_link, "lost_link"},
    {ErrorKind::not_verified, "not_verified"},
    {ErrorKind::busy, "busy"},
    {ErrorKind::controlled, "controlled"},
    {ErrorKind::bad_request, "bad_request"},
    {ErrorKind::internal, "internal"},
};

// The reply member that carries the kind.
inline constexpr const char* ERROR_KIND_MEMBER = "error_kind";

std::string_view wire_word(ErrorKind kind);
// None for a word this build does not know (a newer server's kind).
std::optional<ErrorKind> error_kind_from_word(std::string_view word);
// The kind a failed reply names; none when it names none or an unknown one.
std::optional<ErrorKind> reply_error_kind(const nlohmann::ordered_json& reply);

// A refusal whose kind is known where it is raised. The server throws these
// for its own refusals; errors of the instrument carry their kind in their
// type (the server maps each to its kind).
class KindedError : public std::runtime_error {
 public:
  KindedError(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

template <ErrorKind K>
class KindOfError : public KindedError {
 public:
  explicit KindOfError(const std::string& what) : KindedError(K, what) {}
};

using RejectedError = KindOfError<ErrorKind::rejected>;
using OutOfRangeError = KindOfError<ErrorKind::out_of_range>;
using ConflictError = KindOfError<ErrorKind::conflict>;
using NotVerifiedError = KindOfError<ErrorKind::not_verified>;
using BusyError = KindOfError<ErrorKind::busy>;
using ControlledError = KindOfError<ErrorKind::controlled>;
using BadRequestError = KindOfError<ErrorKind::bad_request>;

}  // namespace zyl::link
