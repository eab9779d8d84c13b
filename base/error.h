#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error value: an immutable text, or nothing for success.
//
// Copies share one representation, so an error made once (a sentinel such as
// tarvel::ErrShutdown) keeps its identity wherever it is passed: `Is` compares identity, never
// text. `Wrap` adds context in front of the text ("context: cause") and remembers the cause, so
// `Is` still finds a sentinel inside a wrapped error.
//
// Thread-safety: immutable; copies may be used from any thread.
//
// Example:
//   const base::Error kNotFound = base::Error::Sentinel("not found");
//   base::Error err = Find(...);
//   if (err.Is(kNotFound)) ...
//   if (err) return err.Wrap("failed to load");
class Error {
 public:
  // Success.
  Error() = default;

  // A failure with `text`; every call makes a new identity.
  static Error New(std::string text);

  // A failure with `text` for a process-wide sentinel (ErrShutdown, ErrEOF, ...): made once,
  // compared by identity, and never freed, so that threads still running while the process
  // exits may keep copying it after static destructors have run.
  static Error Sentinel(std::string text);

  // A failure whose text is the {fmt} formatting of `format` with `args`.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // True for a failure, so that `if (err) return err;` reads as it runs.
  explicit operator bool() const { return rep_ != nullptr; }
  // True for success: what a check that something worked should say, in place of `!err`.
  bool ok() const { return rep_ == nullptr; }

  // The text; empty for success.
  const std::string& text() const;

  // A failure "context: text" whose cause is this error. Success stays success.
  Error Wrap(std::string_view context) const;

  // True when this error is `target` or was wrapped from it, by identity.
  bool Is(const Error& target) const;

  // Identity comparison, as `Is` without looking through wrapping.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value together with the error of the operation that made it. The value is meaningful only
// when `error` is success.
template <typename T>
struct Result {
  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design, `return value;`
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit by design, `return err;`
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}

  bool ok() const { return error.ok(); }

  T value{};
  Error error;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
