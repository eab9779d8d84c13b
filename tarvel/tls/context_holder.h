#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "tarvel/tls/context.h"

namespace tarvel::tls {

enum class Side { kClient, kServer };

// The context of one side made from PEM files, made anew when the files change: connections
// started after a successful reload use the new context, connections already under way keep
// theirs. A change that fails to load (bad PEM, a key that does not match its certificate, a
// missing file) keeps the current context and logs the reason on the framework logger, once
// per change. Every load that succeeds (the first and each reload) warns on that logger when
// the certificate's validity has ended (and counts it in
// tarvel_tls_expired_certificate_loads_total) and when the key file can be read or written by
// every user of the host.
//
// Thread-safety: every member may be called from any number of threads at once.
class ContextHolder {
 public:
  // Loads the files; fails with their error when they do not load.
  // `sessions` applies to a server's context only.
  static base::Result<std::unique_ptr<ContextHolder>> Load(Side side, ContextFiles files,
                                                           ServerSessionOptions sessions = {});

  // The context for a new connection.
  ContextPtr Current() const;

  // Looks at the files (device, inode, size, mode, modification and status-change times) and,
  // when one differs from what the last load looked at, loads them: so a file fixed with chmod
  // or chown is loaded again too. True when a new context replaced the current one.
  // Meant to be called every few seconds, or when a file watch fires.
  bool ReloadIfChanged();

  const ContextFiles& Files() const { return files_; }

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  ContextHolder(Side side, ContextFiles files, ServerSessionOptions sessions)
      : side_(side), files_(std::move(files)), sessions_(sessions) {}
  base::Result<ContextPtr> make() const;
  void warnAbout(SSL_CTX* context) const;
  std::vector<Stamp> stamps() const;

  const Side side_;
  const ContextFiles files_;
  const ServerSessionOptions sessions_;
  mutable std::mutex mutex_;
  ContextPtr current_;        // GUARDED_BY(mutex_)
  std::vector<Stamp> seen_;   // GUARDED_BY(mutex_): the files as the last load found them
  std::mutex reload_mutex_;   // one reload at a time
};

// The client context for `files`, shared by every caller with the same files: loaded by the
// first, and loaded anew for a caller that finds one of the files changed (as
// ContextHolder::ReloadIfChanged: a change that fails to load keeps the last context). Fails
// as NewClientContext while the files have never loaded. Thread-safe.
base::Result<ContextPtr> SharedClientContext(const ContextFiles& files);

}  // namespace tarvel::tls
