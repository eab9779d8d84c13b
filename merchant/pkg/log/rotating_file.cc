#include "merchant/pkg/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace merchant::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kGzipSuffix = ".gz";
// Appended to the ".gz" name while the compressed copy is being written.
constexpr std::string_view kPartialSuffix = ".part";
// "2020-11-14T10-38-12.000"
constexpr size_t kBackupTimeLength = 23;

std::string errnoText(int err) { return std::system_category().message(err); }

std::string backupTimeText(Clock::time_point time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<milliseconds>(time - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Reads a number of exactly text.size() digits.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Clock::time_point> parseBackupTime(std::string_view text) {
  if (text.size() != kBackupTimeLength) return std::nullopt;
  constexpr std::string_view kSeparators = "--T--.";
  constexpr size_t kSeparatorAt[] = {4, 7, 10, 13, 16, 19};
  for (size_t i = 0; i < std::size(kSeparatorAt); ++i) {
    if (text[kSeparatorAt[i]] != kSeparators[i]) return std::nullopt;
  }
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  const auto hour = digits(text.substr(11, 2));
  const auto minute = digits(text.substr(14, 2));
  const auto second = digits(text.substr(17, 2));
  const auto millis = digits(text.substr(20, 3));
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + milliseconds(*millis);
}

// Creates `dir` and its missing parents with kDirectoryMode.
base::Error makeDirectories(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return base::Error::Format("create log directory {}: {}", partial.string(), errnoText(errno));
    }
  }
  return {};
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Makes the entries of `dir` durable.
base::Error syncDirectory(fs::path dir) {
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return base::Error::Format("sync {}: {}", dir.string(), errnoText(errno));
  }
  return {};
}

// Writes `source` gzip-compressed to `target`, with the mode of `source`, and removes `source`.
// The copy is written under the partial name first and renamed to `target` once complete and on
// disk, and `source` is removed only after that. Gives up between two blocks once `abandoners`
// is above zero. On failure `source` stays and the partial copy is removed.
base::Error compressFile(const fs::path& source, const fs::path& target,
                         const std::atomic<int>& abandoners) {
  fs::path partial = target;
  partial += kPartialSuffix;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0) {
    return base::Error::Format("open {}: {}", source.string(), errnoText(errno));
  }
  Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
  if (out.get() < 0) return base::Error::Format("open {}: {}", partial.string(), errnoText(errno));
  ::fchmod(out.get(), info.st_mode & 07777);

  auto fail = [&](std::string what) {
    ::unlink(partial.c_str());
    return base::Error::Format("compress {}: {}", source.string(), what);
  };
  // The gzip stream closes a descriptor of its own; `out` stays open to be synced.
  const int gz_fd = ::dup(out.get());
  if (gz_fd < 0) return fail(errnoText(errno));
  gzFile gz = ::gzdopen(gz_fd, "wb");
  if (gz == nullptr) {
    ::close(gz_fd);
    return fail("cannot start gzip stream");
  }
  std::vector<char> buffer(64 * 1024);
  while (true) {
    if (abandoners.load(std::memory_order_relaxed) > 0) {
      ::gzclose(gz);
      return fail("abandoned");
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::gzclose(gz);
      return fail(errnoText(err));
    }
    if (n == 0) break;
    if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != n) {
      ::gzclose(gz);
      return fail("gzip write failed");
    }
  }
  if (::gzclose(gz) != Z_OK) return fail("gzip close failed");
  if (::fdatasync(out.get()) != 0) return fail(errnoText(errno));
  if (::rename(partial.c_str(), target.c_str()) != 0) return fail(errnoText(errno));
  // Until the rename is on disk, the backup is the only complete copy.
  if (base::Error err = syncDirectory(target.parent_path())) return err;
  if (::unlink(source.c_str()) != 0) {
    return base::Error::Format("remove {}: {}", source.string(), errnoText(errno));
  }
  return {};
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      prefix_(options_.filename.stem().string() + "-"),
      extension_(options_.filename.extension().string()),
      mill_thread_([this] { millLoop(); }) {}

RotatingFile::~RotatingFile() { Close(); }

fs::path RotatingFile::BackupName(Clock::time_point time) const {
  return options_.filename.parent_path() / (prefix_ + backupTimeText(time) + extension_);
}

base::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (closed_) return base::Error::New("write to a closed log file");
  const auto length = static_cast<int64_t>(data.size());
  if (length > options_.max_size) {
    return base::Error::Format("write length {} exceeds maximum file size {}", length,
                               options_.max_size);
  }
  if (fd_ < 0) {
    if (base::Error err = openExistingOrNew(data.size())) return err;
  }
  if (size_ + length > options_.max_size) {
    if (base::Error err = rotate()) return err;
  }
  size_t written = 0;
  const int err = WriteAll(fd_, data, &written);
  if (err == 0) {
    size_ += length;
    return {};
  }
  // The part of the entry that went out (before the disk filled up, say) is cut off again, so
  // that the next entry starts a line of its own.
  if (written > 0 && ::ftruncate(fd_, size_) != 0) size_ += static_cast<int64_t>(written);
  return base::Error::Format("write {}: {}", options_.filename.string(), errnoText(err));
}

base::Error RotatingFile::Sync() {
  base::Error err;
  {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
      err = base::Error::Format("sync {}: {}", options_.filename.string(), errnoText(errno));
    }
  }
  finishMill();
  return err;
}

void RotatingFile::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closeFile();
  }
  finishMill();
  {
    std::lock_guard lock(mill_mutex_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  mill_thread_.join();
}

base::Error RotatingFile::openExistingOrNew(size_t write_length) {
  requestMill();
  struct stat info {};
  if (::stat(options_.filename.c_str(), &info) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Error::Format("stat {}: {}", options_.filename.string(), errnoText(errno));
  }
  if (info.st_size + static_cast<int64_t>(write_length) > options_.max_size) return rotate();
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is replaced by a new one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = info.st_size;
  return {};
}

base::Error RotatingFile::openNew() {
  if (base::Error err = makeDirectories(options_.filename.parent_path())) return err;

  mode_t mode = kFileMode;
  bool replacing = false;
  struct stat info {};
  if (::stat(options_.filename.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    replacing = true;
    Clock::time_point time = options_.now();
    fs::path backup = BackupName(time);
    std::error_code ec;
    while (fs::exists(backup, ec) || fs::exists(backup.string() + std::string(kGzipSuffix), ec)) {
      time += milliseconds(1);
      backup = BackupName(time);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return base::Error::Format("rename {}: {}", options_.filename.string(), errnoText(errno));
    }
  }
  const int fd =
      ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Error::Format("open {}: {}", options_.filename.string(), errnoText(errno));
  }
  // The replaced file's mode is kept exactly, whatever the umask.
  if (replacing) ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Error RotatingFile::rotate() {
  closeFile();
  base::Error err = openNew();
  requestMill();
  return err;
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFile::requestMill() {
  {
    std::lock_guard lock(mill_mutex_);
    ++mill_requested_;
  }
  mill_cv_.notify_all();
}

void RotatingFile::finishMill() {
  std::unique_lock lock(mill_mutex_);
  const uint64_t target = mill_requested_;
  const auto done = [&] { return mill_done_ >= target || mill_stop_; };
  if (mill_cv_.wait_for(lock, options_.finish_wait, done)) return;
  // The mill gives up its compressions at the next block; their backups wait for the next open.
  ++mill_abandoners_;
  mill_cv_.wait(lock, done);
  --mill_abandoners_;
}

void RotatingFile::millLoop() {
  std::unique_lock lock(mill_mutex_);
  while (true) {
    mill_cv_.wait(lock, [&] { return mill_done_ < mill_requested_ || mill_stop_; });
    if (mill_done_ < mill_requested_) {
      // One run serves every request made before it starts.
      const uint64_t target = mill_requested_;
      lock.unlock();
      millRunOnce();
      lock.lock();
      mill_done_ = target;
      mill_cv_.notify_all();
    } else {
      return;
    }
  }
}

void RotatingFile::millRunOnce() {
  struct Backup {
    Clock::time_point time;
    fs::path path;
    bool compressed;
  };
  std::vector<Backup> backups;
  // Compressed copies left unfinished by a process that ended while writing them.
  std::vector<fs::path> partials;
  fs::path dir = options_.filename.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    std::string_view stem = name;
    const bool partial = stem.ends_with(kPartialSuffix);
    if (partial) stem.remove_suffix(kPartialSuffix.size());
    const bool compressed = stem.ends_with(kGzipSuffix);
    if (compressed) stem.remove_suffix(kGzipSuffix.size());
    if (partial && !compressed) continue;
    if (!stem.starts_with(prefix_) || !stem.ends_with(extension_)) continue;
    stem.remove_prefix(prefix_.size());
    stem.remove_suffix(extension_.size());
    const std::optional<Clock::time_point> time = parseBackupTime(stem);
    if (!time) continue;
    if (partial) {
      partials.push_back(entry.path());
    } else {
      backups.push_back({*time, entry.path(), compressed});
    }
  }
  for (const fs::path& path : partials) fs::remove(path, ec);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // A backup and its compressed copy count as one: both are left when a run ended before it
  // removed the backup, which is then compressed again.
  std::set<Clock::time_point> kept_times;
  const Clock::time_point cutoff = options_.now() - options_.max_age;
  for (const Backup& backup : backups) {
    kept_times.insert(backup.time);
    const bool too_many =
        options_.max_backups > 0 && kept_times.size() > static_cast<size_t>(options_.max_backups);
    const bool too_old = options_.max_age.count() > 0 && backup.time < cutoff;
    if (too_many || too_old) {
      fs::remove(backup.path, ec);
    } else if (options_.compress && !backup.compressed && mill_abandoners_.load() == 0) {
      fs::path target = backup.path;
      target += kGzipSuffix;
      // A failed compression leaves the backup as it is, to be tried again by the next run.
      (void)compressFile(backup.path, target, mill_abandoners_);
    }
  }
}

}  // namespace merchant::log
