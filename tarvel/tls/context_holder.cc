#include "tarvel/tls/context_holder.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>

#include "tarvel/logger.h"
#include "tarvel/metrics/tls_metrics.h"

namespace tarvel::tls {

base::Result<std::unique_ptr<ContextHolder>> ContextHolder::Load(Side side, ContextFiles files,
                                                                 ServerSessionOptions sessions) {
  std::unique_ptr<ContextHolder> holder(new ContextHolder(side, std::move(files), sessions));
  holder->seen_ = holder->stamps();
  base::Result<ContextPtr> context = holder->make();
  if (!context.ok()) return context.error;
  holder->current_ = std::move(context.value);
  return holder;
}

ContextPtr ContextHolder::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

namespace {

int64_t nanoseconds(const timespec& time) {
  return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::string timeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

base::Result<ContextPtr> ContextHolder::make() const {
  base::Result<ContextPtr> context =
      side_ == Side::kServer ? NewServerContext(files_, sessions_) : NewClientContext(files_);
  if (context.ok()) warnAbout(context.value.get());
  return context;
}

// Loaded as they are, for the peers tell: an expired certificate makes every handshake that
// checks it fail, which says more to an operator on the peer's side than a refused start here.
void ContextHolder::warnAbout(SSL_CTX* context) const {
  if (X509* certificate = SSL_CTX_get0_certificate(context);
      certificate != nullptr && X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
    metrics::OnExpiredCertificateLoaded();
    GetLogger().Errorf("tls: warning: certificate {} expired at {}; peers that check it refuse it",
                       files_.cert_file, timeText(X509_get0_notAfter(certificate)));
  }
  struct stat info;
  if (!files_.key_file.empty() && ::stat(files_.key_file.c_str(), &info) == 0 &&
      (info.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    GetLogger().Errorf(
        "tls: warning: key file {} can be read or written by every user of the host (mode {:04o});"
        " chmod o-rwx it",
        files_.key_file, info.st_mode & 07777);
  }
}

std::vector<ContextHolder::Stamp> ContextHolder::stamps() const {
  std::vector<Stamp> result;
  for (const std::string* path :
       {&files_.cert_file, &files_.key_file, &files_.ca_file, &files_.crl_file}) {
    Stamp stamp;
    struct stat info;
    if (!path->empty() && ::stat(path->c_str(), &info) == 0) {
      stamp = Stamp{.exists = true,
                    .device = info.st_dev,
                    .inode = info.st_ino,
                    .size = info.st_size,
                    .mode = info.st_mode,
                    .modified_ns = nanoseconds(info.st_mtim),
                    .changed_ns = nanoseconds(info.st_ctim)};
    }
    result.push_back(stamp);
  }
  return result;
}

bool ContextHolder::ReloadIfChanged() {
  // Held for the whole reload, while mutex_ covers only the compare and the swap: Current does not
  // wait for file reads.
  std::lock_guard reload(reload_mutex_);
  std::vector<Stamp> now = stamps();
  {
    std::lock_guard lock(mutex_);
    if (now == seen_) return false;
    // Noted even if the load then fails, so a broken file is logged once, not at every check.
    seen_ = now;
  }
  base::Result<ContextPtr> context = make();
  if (!context.ok()) {
    GetLogger().Errorf("tls: reload of {} failed, keeping the current certificate: {}",
                       files_.cert_file.empty() ? files_.ca_file : files_.cert_file,
                       context.error.text());
    return false;
  }
  std::lock_guard lock(mutex_);
  current_ = std::move(context.value);
  return true;
}

base::Result<ContextPtr> SharedClientContext(const ContextFiles& files) {
  struct Holders {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ContextHolder>> by_files;  // GUARDED_BY(mutex)
  };
  static Holders* const holders = new Holders;  // never destroyed: dials may run until exit
  const std::string key = files.Key();
  ContextHolder* holder = nullptr;
  {
    std::lock_guard lock(holders->mutex);
    auto it = holders->by_files.find(key);
    if (it == holders->by_files.end()) {
      base::Result<std::unique_ptr<ContextHolder>> loaded =
          ContextHolder::Load(Side::kClient, files);
      // A failure leaves no entry, so the next call tries the files again.
      if (!loaded.ok()) return loaded.error;
      it = holders->by_files.emplace(key, std::move(loaded.value)).first;
    }
    holder = it->second.get();
  }
  holder->ReloadIfChanged();
  return holder->Current();
}

}  // namespace tarvel::tls
