#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace merchant::log {

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

// Integers written as numbers; char is left out, as it more often means a character.
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// One key-value member of an entry. Written as JSON: a text as a string, an error as a string
// holding its text, an integer, floating-point number or duration (in seconds with a fraction)
// as a number, a truth value as true or false, and a protocol-buffer message (such as an API
// message) as a string holding its compact text form (pb::CompactTextString), made only when the
// entry is written.
//
// A Field is a view: the key, texts, errors and messages it is made from must stay alive while it
// is used, which holds for the usual form, fields written inside the logging call.
//
// Example:
//   log::Error("Login failed", {{"error", err}, {"param", arg}, {"attempt", 3}});
class Field {
 public:
  using MessageRef = const google::protobuf::Message*;
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, MessageRef>;

  template <TextLike T>
  Field(std::string_view key, const T& text) : key_(key), value_(std::string_view(text)) {}

  // A null pointer is taken as the empty text.
  Field(std::string_view key, const char* text)
      : key_(key), value_(text == nullptr ? std::string_view() : std::string_view(text)) {}

  Field(std::string_view key, const base::Error& err) : key_(key), value_(err.text()) {}

  template <Integer T>
  Field(std::string_view key, T number) : key_(key), value_(widen(number)) {}

  template <std::same_as<bool> T>
  Field(std::string_view key, T truth) : key_(key), value_(truth) {}

  template <std::floating_point T>
  Field(std::string_view key, T number) : key_(key), value_(static_cast<double>(number)) {}

  template <typename Rep, typename Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> duration)
      : key_(key),
        value_(std::chrono::duration_cast<std::chrono::duration<double>>(duration).count()) {}

  Field(std::string_view key, const google::protobuf::Message& message)
      : key_(key), value_(MessageRef{&message}) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  template <Integer T>
  static Value widen(T number) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<int64_t>(number);
    } else {
      return static_cast<uint64_t>(number);
    }
  }

  std::string_view key_;
  Value value_;
};

}  // namespace merchant::log
