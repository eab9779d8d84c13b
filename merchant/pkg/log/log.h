#pragma once

// The service's process-wide structured log: JSON lines to a rotating file or to standard output.
//
// Everything lives in namespace merchant::log (a plain `log` would meet ::log of <cmath>).
//
// Example:
//   if (base::Error err = log::Init(cfg.file, cfg.level)) return err.Wrap("init log failed");
//   log::Infof("server[name:{} mode:{}] serving on port:{}", name, mode, port);
//   log::Error("GetMchInfo failed", {{"error", err}});
//   (void)log::Close();
//
// Every function may be called from any thread at once. Entries written before the first
// successful Init are dropped.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "merchant/pkg/log/caller.h"
#include "merchant/pkg/log/encoder.h"
#include "merchant/pkg/log/field.h"
#include "merchant/pkg/log/level.h"
#include "merchant/pkg/log/logger.h"

namespace merchant::log {

// The queue of entries on their way to the destination, unless Init is told otherwise.
inline constexpr size_t kDefaultQueueBytes = size_t{64} << 20;
// How long Close writes out what is queued, at most, and how long it waits for a destination
// that takes nothing.
inline constexpr std::chrono::milliseconds kCloseLimit{20'000};
inline constexpr std::chrono::milliseconds kCloseIdleLimit{1'000};

// Sets the process-wide level from `level` (a level name in any letter case; empty means info)
// and, the first time, builds the process-wide logger: on the rotating file `file` (1024 MB per
// file, 3 backups, 30 days, gzip), or on standard output with the caller member and thinning of
// repeated entries when `file` is empty. Either way the entries are written by a thread of the
// destination's own (so a slow disk or an undrained pipe holds no caller) from a queue of
// `queue_bytes` (standard output's queue is shared with the framework logger's lines); those
// that do not fit are dropped and counted. A log file's write failure is reported on standard
// error when it happens. Later calls change only the level. An unknown level name is an error
// and changes nothing.
base::Error Init(std::string_view file, std::string_view level,
                 size_t queue_bytes = kDefaultQueueBytes);

// Writes out the lines queued for standard output and standard error (this log's entries, the
// framework logger's lines, reports of failed writes) and the log file's queue for as long as
// their destinations take them, at most `limit` in all, giving up on one that takes nothing for
// kCloseIdleLimit; then flushes the process-wide logger's destination and waits up to a second
// for the compression of rotated files; a backup whose compression takes longer stays
// uncompressed and is compressed after the next start's first entry. Returns the flush error;
// standard output fails to flush when it is a terminal or a pipe. Logging may go on afterwards.
base::Error Close(std::chrono::milliseconds limit = kCloseLimit);

// The process-wide logger, or null before the first successful Init. It is never destroyed, so
// threads may log while the process exits.
Logger* Default();

// The message of an entry together with the place it is written from. Made implicitly from a text
// or an error (its text) at the call.
struct Message {
  template <TextLike T>
  Message(const T& text,  // NOLINT: implicit by design, `log::Info("text")`.
          Caller where = Caller::Here())
      : text(text), where(where) {}
  // A null pointer is taken as the empty text.
  Message(const char* text,  // NOLINT: implicit by design, `log::Info("text")`.
          Caller where = Caller::Here())
      : text(text == nullptr ? std::string_view() : std::string_view(text)), where(where) {}
  Message(const base::Error& err,  // NOLINT: implicit by design, `log::Error(err)`.
          Caller where = Caller::Here())
      : text(err.text()), where(where) {}

  std::string_view text;
  Caller where;
};

// A {fmt} format string together with the place it is used from.
template <typename... Args>
struct FormatAt {
  template <TextLike S>
  consteval FormatAt(const S& format,  // NOLINT: implicit by design, `log::Infof("{}", x)`.
                     Caller where = Caller::Here())
      : format(format), where(where) {}

  fmt::format_string<Args...> format;
  Caller where;
};

// Writes one entry at `level` through the process-wide logger.
void Write(Level level, const Message& message, std::initializer_list<Field> fields);

// Writes an entry with `message` and `fields`, in order.
inline void Debug(const Message& message, std::initializer_list<Field> fields = {}) {
  Write(Level::kDebug, message, fields);
}
inline void Info(const Message& message, std::initializer_list<Field> fields = {}) {
  Write(Level::kInfo, message, fields);
}
inline void Warn(const Message& message, std::initializer_list<Field> fields = {}) {
  Write(Level::kWarn, message, fields);
}
inline void Error(const Message& message, std::initializer_list<Field> fields = {}) {
  Write(Level::kError, message, fields);
}

// Writes an entry whose message is `format` filled with `args`; formats only when the level is
// enabled.
template <typename... Args>
void Writef(Level level, const FormatAt<Args...>& format, Args&&... args) {
  Logger* logger = Default();
  if (logger == nullptr || !logger->Enabled(level)) return;
  const std::string text = fmt::format(format.format, std::forward<Args>(args)...);
  logger->Write(level, text, format.where, {});
}
template <typename... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Writef<Args...>(Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Writef<Args...>(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Writef<Args...>(Level::kWarn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Writef<Args...>(Level::kError, format, std::forward<Args>(args)...);
}

// The entry settings both modes share: keys "lv", "ts", "caller" and "msg", line feed endings,
// TimeEncoder for times.
EncoderConfig initEncoderConfig();

}  // namespace merchant::log
