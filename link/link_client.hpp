#pragma once

#include <functional>
#include <optional>
#include <string>

#include "link/json_line.hpp"
#include "link/protocol_words.hpp"

namespace zyl::link {

// Receives every message that is not a matched reply: server pushes and the
// client's own "client_connected" / "client_disconnected".
using MessageCallback = std::function<void(const Json&)>;

// The operations both transports to the hardware server offer. Each request
// blocks its caller until the reply came or the request failed, and returns
// the whole reply. Failures: LinkTimeoutError, LinkConnectionError (both
// LinkIOError) and LinkRejectionError.
class LinkClient {
 public:
  virtual ~LinkClient() = default;

  virtual void add_callback(MessageCallback callback) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool connected() const = 0;
  virtual std::string host() const = 0;
  virtual int port() const = 0;

  // `payload` must be an object (or null for none) without "type" or "id".
  virtual Json request(const std::string& type, const Json& payload = Json::object(),
                       std::optional<double> timeout_seconds = std::nullopt) = 0;

  // The same by the protocol's own word.
  Json request(RequestType type, const Json& payload = Json::object(),
               std::optional<double> timeout_seconds = std::nullopt) {
    return request(std::string(to_text(type)), payload, timeout_seconds);
  }

  virtual Json get_state() { return request(RequestType::get_state); }
  virtual Json get_shared_gui_state() { return request(RequestType::get_shared_gui_state); }
  Json update_shared_gui_state(const Json& updates) {
    return request(RequestType::update_shared_gui_state, Json{{"updates", updates}});
  }
  Json acquire_control(const std::string& client_id, const std::string& client_label) {
    return request(RequestType::acquire_control, Json{{"client_id", client_id}, {"client_label", client_label}});
  }
  Json release_control(const std::string& client_id = "") {
    return request(RequestType::release_control, Json{{"client_id", client_id}});
  }
  Json set_multi_session(bool enabled, const std::string& client_id = "", const std::string& client_label = "") {
    return request(RequestType::set_multi_session,
                   Json{{"enabled", enabled}, {"client_id", client_id}, {"client_label", client_label}});
  }
  Json command(const std::string& name, const Json& params = Json::object()) {
    return request(RequestType::command,
                   Json{{"name", name}, {"params", params.is_null() ? Json::object() : params}});
  }
  Json command(CommandName name, const Json& params = Json::object()) {
    return command(std::string(to_text(name)), params);
  }
};

// Builds a request: type, id, then the payload's members in their order.
// Throws std::invalid_argument for a payload that is no object or that names
// "type" or "id".
Json build_request(const std::string& type, const std::string& id, const Json& payload);

}  // namespace zyl::link
