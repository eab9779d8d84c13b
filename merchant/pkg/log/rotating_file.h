#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "merchant/pkg/log/encoder.h"
#include "merchant/pkg/log/sink.h"

namespace merchant::log {

// A log file that rotates itself by size.
//
// The file is opened at the first write: an existing file is appended to when the write fits,
// otherwise it is rotated first; missing directories are created with mode 0750 and new files
// with mode 0644, or with the mode of the file they replace. A write that would make the file
// larger than `max_size` first rotates it: the file is renamed to its backup name and a new empty
// file takes its place. The backup name is the name without its extension, "-", the rotation time
// in UTC as 2020-11-14T10-38-12.000 (milliseconds), and the extension; the backup stays in the
// file's directory. Two rotations within one millisecond get distinct names: the later one's
// time is moved on by a millisecond until the name is free.
//
// After each rotation and when the file is first opened, a background thread owned by the writer
// deletes backups beyond the `max_backups` newest and those older than `max_age`, and compresses
// the others with gzip, appending ".gz" to their names and keeping their mode. A compressed copy
// is written under a name of its own (the ".gz" name with ".part" appended) and renamed into
// place once complete and on disk; only then is the backup removed. So a backup whose
// compression was cut short (by Sync or Close, or by the end of the process) stays as it is and
// is compressed when the file is next opened; the partial copy is removed then.
//
// Thread-safety: every method may be called from any thread at once; writes, rotations and the
// bookkeeping of backups are serialised by one lock, compression and deletion run beside them.
class RotatingFile : public Sink {
 public:
  struct Options {
    std::filesystem::path filename;
    int64_t max_size = int64_t{1024} * 1024 * 1024;
    // Backups kept, newest first; 0 keeps all.
    int max_backups = 3;
    // Backups older than this are deleted; zero keeps them regardless of age.
    std::chrono::hours max_age = std::chrono::hours(24 * 30);
    bool compress = true;
    // How long Sync and Close wait for the background work. A compression still running then is
    // abandoned: its backup stays uncompressed until the file is next opened.
    std::chrono::milliseconds finish_wait = std::chrono::seconds(1);
    // The time of rotations and of the age check; the system clock unless a test sets another.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit RotatingFile(Options options);
  // Closes as Close does.
  ~RotatingFile() override;

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data`, opening or rotating the file first as needed. A write longer than `max_size`
  // is refused.
  base::Error Write(std::string_view data) override;

  // Flushes the file to disk and waits until the background work asked for so far is done, or
  // abandoned after `finish_wait`, so that no compression runs when it returns unless a later
  // rotation started one.
  base::Error Sync() override;

  // Closes the file, waits for the background work as Sync does and joins the background thread.
  // Later writes fail. Calling it again does nothing.
  void Close();

  // The name a backup made at `time` gets, before any adjustment for a name in use.
  std::filesystem::path BackupName(Clock::time_point time) const;

 private:
  base::Error openExistingOrNew(size_t write_length);  // REQUIRES: mutex_ held.
  base::Error openNew();                               // REQUIRES: mutex_ held.
  base::Error rotate();                                // REQUIRES: mutex_ held.
  void closeFile();                                    // REQUIRES: mutex_ held.
  void requestMill();
  void finishMill();
  void millLoop();
  void millRunOnce();

  // Constant after construction.
  const Options options_;
  const std::string prefix_;     // File name without extension, then "-".
  const std::string extension_;  // ".log" for "app.log"; may be empty.

  std::mutex mutex_;
  int fd_ = -1;          // Guarded by mutex_.
  int64_t size_ = 0;     // Guarded by mutex_.
  bool closed_ = false;  // Guarded by mutex_.

  std::mutex mill_mutex_;
  std::condition_variable mill_cv_;
  uint64_t mill_requested_ = 0;  // Guarded by mill_mutex_.
  uint64_t mill_done_ = 0;       // Guarded by mill_mutex_.
  bool mill_stop_ = false;       // Guarded by mill_mutex_.
  // The number of finishMill calls that have given up waiting; while it is not zero the mill
  // abandons its compressions.
  std::atomic<int> mill_abandoners_{0};
  std::thread mill_thread_;
};

}  // namespace merchant::log
