#include "merchant/pkg/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace merchant::log {
namespace {

constexpr std::chrono::milliseconds kSyncWait = std::chrono::seconds(1);

}  // namespace

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // The signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

FdSink::FdSink(tarvel::runtime::LineWriter& writer, std::string name)
    : writer_(writer), name_(std::move(name)) {}

base::Error FdSink::Write(std::string_view data) {
  (void)writer_.Write(data);
  if (const int err = writer_.TakeError(); err != 0)
    return base::Error::Format("write {}: {}", name_, std::system_category().message(err));
  return {};
}

base::Error FdSink::Sync() {
  if (!writer_.Flush(kSyncWait))
    return base::Error::Format("sync {}: entries still queued after {} ms", name_,
                               kSyncWait.count());
  if (::fsync(writer_.fd()) != 0)
    return base::Error::Format("sync {}: {}", name_, std::system_category().message(errno));
  return {};
}

QueuedSink::QueuedSink(SinkPtr inner, FailureReport on_failure,
                       tarvel::runtime::LineWriter::Options options)
    : inner_(std::move(inner)),
      on_failure_(std::move(on_failure)),
      writer_([this](std::string_view entry) { return writeInner(entry); }, options) {}

base::Error QueuedSink::Write(std::string_view data) {
  (void)writer_.Write(data);
  return {};
}

base::Error QueuedSink::Sync() {
  if (!writer_.Flush(kSyncWait))
    return base::Error::Format("sync: entries still queued after {} ms", kSyncWait.count());
  return inner_->Sync();
}

// On the writer's thread.
int QueuedSink::writeInner(std::string_view entry) {
  base::Error err = inner_->Write(entry);
  if (err.ok()) return 0;
  if (on_failure_) on_failure_(err);
  return EIO;
}

}  // namespace merchant::log
