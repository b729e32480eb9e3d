#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zyl::instrument {

// The text values below travel in the JSON between server and window and are
// compared there, so they must stay exactly as they are. Member order is the
// order of iteration (members<E>()).

enum class ConnectionState { DISCONNECTED, CONNECTING, VERIFIED, FAULT };
enum class RFState { OFF, ON, UNKNOWN };
// CONFIGURED: the instrument reports a sweep mode but this controller has not
// started it; ON: this controller started or armed it.
enum class SweepState { OFF, CONFIGURED, ON, UNKNOWN };
// Values are the arguments of SYSREF and the answers of SYSREF?. The external
// 100 MHz mode really is the word "OFF".
enum class ReferenceMode { AUTO_DETECT, INTERNAL, EXTERNAL_10_MHZ, EXTERNAL_100_MHZ, FREE_RUNNING };
enum class SweepTriggerMode {
  INTERNAL,
  BUS_FULL,
  BUS,
  BUS_INF,
  EXTERNAL_FULL,
  EXTERNAL_STEP_DWELL,
  EXTERNAL_STEP_INF,
};

template <class E>
struct EnumEntry {
  E member;
  std::string_view name;
  std::string_view value;
};

template <class E>
struct EnumTable;

template <>
struct EnumTable<ConnectionState> {
  static constexpr std::array<EnumEntry<ConnectionState>, 4> entries{{
      {ConnectionState::DISCONNECTED, "DISCONNECTED", "disconnected"},
      {ConnectionState::CONNECTING, "CONNECTING", "connecting"},
      {ConnectionState::VERIFIED, "VERIFIED", "verified"},
      {ConnectionState::FAULT, "FAULT", "fault"},
  }};
};

template <>
struct EnumTable<RFState> {
  static constexpr std::array<EnumEntry<RFState>, 3> entries{{
      {RFState::OFF, "OFF", "off"},
      {RFState::ON, "ON", "on"},
      {RFState::UNKNOWN, "UNKNOWN", "unknown"},
  }};
};

template <>
struct EnumTable<SweepState> {
  static constexpr std::array<EnumEntry<SweepState>, 4> entries{{
      {SweepState::OFF, "OFF", "off"},
      {SweepState::CONFIGURED, "CONFIGURED", "configured"},
      {SweepState::ON, "ON", "on"},
      {SweepState::UNKNOWN, "UNKNOWN", "unknown"},
  }};
};

template <>
struct EnumTable<ReferenceMode> {
  static constexpr std::array<EnumEntry<ReferenceMode>, 5> entries{{
      {ReferenceMode::AUTO_DETECT, "AUTO_DETECT", "AUTO"},
      {ReferenceMode::INTERNAL, "INTERNAL", "INT"},
      {ReferenceMode::EXTERNAL_10_MHZ, "EXTERNAL_10_MHZ", "EXT"},
      {ReferenceMode::EXTERNAL_100_MHZ, "EXTERNAL_100_MHZ", "OFF"},
      {ReferenceMode::FREE_RUNNING, "FREE_RUNNING", "FREE"},
  }};
};

template <>
struct EnumTable<SweepTriggerMode> {
  static constexpr std::array<EnumEntry<SweepTriggerMode>, 7> entries{{
      {SweepTriggerMode::INTERNAL, "INTERNAL", "Internal"},
      {SweepTriggerMode::BUS_FULL, "BUS_FULL", "Bus Trigger Full List"},
      {SweepTriggerMode::BUS, "BUS", "Bus Trigger"},
      {SweepTriggerMode::BUS_INF, "BUS_INF", "Bus Trigger [inf]"},
      {SweepTriggerMode::EXTERNAL_FULL, "EXTERNAL_FULL", "External Full List"},
      {SweepTriggerMode::EXTERNAL_STEP_DWELL, "EXTERNAL_STEP_DWELL", "External Single Step [dwell]"},
      {SweepTriggerMode::EXTERNAL_STEP_INF, "EXTERNAL_STEP_INF", "External Single Step [inf]"},
  }};
};

// Every member in declaration order.
template <class E>
constexpr auto members() {
  std::array<E, EnumTable<E>::entries.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTable<E>::entries[i].member;
  return out;
}

// The text value of a member ("off", "Bus Trigger", "AUTO", ...).
template <class E>
constexpr std::string_view to_text(E member) {
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.member == member) return entry.value;
  return {};
}

// The member's name as written in code ("BUS_INF").
template <class E>
constexpr std::string_view to_name(E member) {
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.member == member) return entry.name;
  return {};
}

// Lookup by exact text value; no member when nothing matches.
template <class E>
constexpr std::optional<E> from_text(std::string_view value) {
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.value == value) return entry.member;
  return std::nullopt;
}

// Lookup by exact member name.
template <class E>
constexpr std::optional<E> from_name(std::string_view name) {
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.name == name) return entry.member;
  return std::nullopt;
}

}  // namespace zyl::instrument

namespace zyl::instrument {

// Answers of SYSREF STATUS? that the system names; the instrument may give
// others, which have no member.
enum class ReferenceStatus { INTLOCK, EXTLOCK, DIRECT100, FREE, UNLOCKED, UNLOCK, MALFUNC, MISSING, CONFLICT, OVENCOLD };

// A status's name in code is the word the instrument writes.
template <class E, std::size_t N>
constexpr std::array<EnumEntry<E>, N> named_as_written(const std::pair<E, std::string_view> (&words)[N]) {
  std::array<EnumEntry<E>, N> entries{};
  for (std::size_t i = 0; i < N; ++i) entries[i] = {words[i].first, words[i].second, words[i].second};
  return entries;
}

template <>
struct EnumTable<ReferenceStatus> {
  static constexpr auto entries = named_as_written<ReferenceStatus>({
      {ReferenceStatus::INTLOCK, "INTLOCK"}, {ReferenceStatus::EXTLOCK, "EXTLOCK"},
      {ReferenceStatus::DIRECT100, "DIRECT100"}, {ReferenceStatus::FREE, "FREE"},
      {ReferenceStatus::UNLOCKED, "UNLOCKED"}, {ReferenceStatus::UNLOCK, "UNLOCK"},
      {ReferenceStatus::MALFUNC, "MALFUNC"}, {ReferenceStatus::MISSING, "MISSING"},
      {ReferenceStatus::CONFLICT, "CONFLICT"}, {ReferenceStatus::OVENCOLD, "OVENCOLD"},
  });
};

// Locked to a reference the unit can run from: what a reference selection
// waits for, what Auto Detect must find, and what every client shows as
// "Locked". Free running is no lock.
constexpr bool reference_locked(ReferenceStatus status) {
  return status == ReferenceStatus::EXTLOCK || status == ReferenceStatus::INTLOCK ||
         status == ReferenceStatus::DIRECT100;
}
// The same for a status as the instrument wrote it (upper case, stripped).
constexpr bool reference_locked(std::string_view status) {
  const auto member = from_text<ReferenceStatus>(status);
  return member && reference_locked(*member);
}

}  // namespace zyl::instrument
