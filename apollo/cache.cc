#include "apollo/cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "apollo/document.h"

namespace apollo {
namespace {

using nlohmann::json;

// Reads errno, so it must be called before another system call can overwrite the failed call's
// value.
base::Error systemError(std::string_view what, const std::string& path) {
  return base::Error::Format("{} {}: {}", what, path, std::strerror(errno));
}

// Writes `content` to a new file beside `path` and renames it over `path`.
base::Error replaceFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // mode 0600
  if (fd < 0) return systemError("create", temporary);
  temporary.assign(name.data());
  base::Error err;
  for (size_t done = 0; done < content.size() && err.ok();) {
    ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      err = systemError("write", temporary);
    } else {
      done += static_cast<size_t>(wrote);
    }
  }
  if (err.ok() && fsync(fd) != 0) err = systemError("sync", temporary);
  if (close(fd) != 0 && err.ok()) err = systemError("close", temporary);
  if (err.ok() && rename(temporary.c_str(), path.c_str()) != 0) err = systemError("rename", path);
  if (err) unlink(temporary.c_str());
  return err;
}

}  // namespace

std::optional<std::string> cache::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}

void cache::set(const std::string& key, std::string value) {
  std::unique_lock lock(mutex_);
  kv_.insert_or_assign(key, std::move(value));
}

void cache::remove(const std::string& key) {
  std::unique_lock lock(mutex_);
  kv_.erase(key);
}

std::map<std::string, std::string> cache::dump() const {
  std::shared_lock lock(mutex_);
  return std::map<std::string, std::string>(kv_.begin(), kv_.end());
}

// An existing store is found under the shared lock. Another thread may create the store between
// the two locks, so try_emplace looks again and only the thread that inserted the entry fills in
// its null pointer.
CachePtr namespaceCache::mustGetCache(const std::string& namespace_name) {
  {
    std::shared_lock lock(lock_);
    if (auto it = caches_.find(namespace_name); it != caches_.end()) return it->second;
  }
  std::unique_lock lock(lock_);
  auto [it, inserted] = caches_.try_emplace(namespace_name);
  if (inserted) it->second = std::make_shared<cache>();
  return it->second;
}

// Stores already handed out live on through their CachePtr but are detached: later lookups create
// new, empty ones.
void namespaceCache::drain() {
  std::unique_lock lock(lock_);
  caches_.clear();
}

base::Error writeDump(const std::string& path, const namespaceContent& content) {
  json all = json::object();
  for (const auto& [name, items] : content) all[name] = items;
  return replaceFile(path, all.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespaceContent namespaceCache::snapshot() const {
  namespaceContent content;
  std::shared_lock lock(lock_);
  for (const auto& [name, store] : caches_) content.emplace(name, store->dump());
  return content;
}

base::Error namespaceCache::dump(const std::string& path) const {
  return writeDump(path, snapshot());
}

base::Error namespaceCache::load(const std::string& path) {
  drain();
  std::ifstream file(path, std::ios::binary);
  if (!file) return systemError("open", path);
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return systemError("read", path);
  // Without exceptions a syntax error gives a discarded value, which is not an object, so a
  // truncated file fails the next check.
  json all = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!all.is_object()) return base::Error::Format("load {}: not a dump file", path);
  for (const auto& [name, items] : all.items()) {
    if (!items.is_object()) return base::Error::Format("load {}: not a dump file", path);
    for (const auto& [key, value] : items.items()) {
      if (!value.is_string()) return base::Error::Format("load {}: not a dump file", path);
    }
  }
  for (const auto& [name, items] : all.items()) {
    CachePtr store = mustGetCache(name);
    for (const auto& [key, value] : items.items()) store->set(key, value.get<std::string>());
  }
  return base::Error();
}

base::Tree namespaceCache::decodeTree(bool one_namespace, base::Error* unreadable) const {
  base::Tree::Map all;
  base::Error errors;
  {
    std::shared_lock lock(lock_);
    for (const auto& [name, store] : caches_) {
      // A properties namespace without items still adds an empty map, unlike a structured one
      // without content.
      if (documentKindOf(name) == DocumentKind::kProperties) {
        base::Tree::Map items;
        for (auto& [key, value] : store->dump()) items.emplace(key, std::move(value));
        all.emplace(name, std::move(items));
        continue;
      }
      std::optional<std::string> content = store->get("content");
      if (!content || content->empty()) continue;
      base::Result<base::Tree> document = parseNamespaceDocument(name, *content);
      if (document.ok()) {
        all.emplace(name, std::move(document.value));
      } else {
        errors = joinErrors(errors, document.error);
      }
    }
  }
  if (unreadable != nullptr) *unreadable = std::move(errors);
  // Counts entries after the skips above: two namespaces, one of them with empty content, still
  // count as one.
  if (one_namespace && all.size() == 1) return std::move(all.begin()->second);
  return base::Tree(std::move(all));
}

base::Error namespaceCache::joinErrors(const base::Error& first, const base::Error& second) {
  if (first.ok()) return second;
  if (second.ok()) return first;
  return base::Error::Format("{}; {}", first.text(), second.text());
}

}  // namespace apollo
