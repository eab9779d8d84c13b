#include "tarvel/tls/context_holder.h"

#include <sys/stat.h>

#include <map>

#include "tarvel/logger.h"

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

base::Result<ContextPtr> ContextHolder::make() const {
  return side_ == Side::kServer ? NewServerContext(files_, sessions_) : NewClientContext(files_);
}

std::vector<ContextHolder::Stamp> ContextHolder::stamps() const {
  std::vector<Stamp> result;
  for (const std::string* path : {&files_.cert_file, &files_.key_file, &files_.ca_file}) {
    Stamp stamp;
    struct stat info;
    if (!path->empty() && ::stat(path->c_str(), &info) == 0) {
      stamp = Stamp{true, info.st_dev, info.st_ino, info.st_size,
                    int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    result.push_back(stamp);
  }
  return result;
}

bool ContextHolder::ReloadIfChanged() {
  std::lock_guard reload(reload_mutex_);
  std::vector<Stamp> now = stamps();
  {
    std::lock_guard lock(mutex_);
    if (now == seen_) return false;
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
      if (!loaded.ok()) return loaded.error;
      it = holders->by_files.emplace(key, std::move(loaded.value)).first;
    }
    holder = it->second.get();
  }
  holder->ReloadIfChanged();
  return holder->Current();
}

}  // namespace tarvel::tls
