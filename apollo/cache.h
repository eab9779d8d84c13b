#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/record_decoder.h"
#include "base/tree.h"

namespace apollo {

// One namespace's items: key to value, as the centre delivered them (a structured namespace
// holds its whole document under "content").
//
// Thread-safe; operations on one store never take any other lock.
class cache {
 public:
  // The value under `key`, or none when it is absent.
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value);
  // Removes `key`; nothing happens when it is absent.
  void remove(const std::string& key);
  // A copy of every item.
  std::map<std::string, std::string> dump() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> kv_;  // guarded by mutex_
};

using CachePtr = std::shared_ptr<cache>;

// Every namespace's items, by namespace name: what a dump file holds.
using namespaceContent = std::map<std::string, std::map<std::string, std::string>>;

// Writes `content` to `path` as one JSON object of objects of texts. The file is created with
// mode 0600 and replaced atomically: the content goes to a temporary file beside it, which is
// then renamed over it, so a failed write leaves the old file as it was.
base::Error writeDump(const std::string& path, const namespaceContent& content);

// Every namespace's store, created on first use.
//
// Thread-safe. The lock guards the map of stores, not the stores; a release applied item by
// item may be seen half applied by a concurrent decode. dump must have one caller at a time,
// and load is for start-up, before anything else uses the caches.
class namespaceCache {
 public:
  // The store of `namespace_name`, created empty when missing.
  CachePtr mustGetCache(const std::string& namespace_name);

  // Forgets every namespace.
  void drain();

  // A copy of every namespace with all its items.
  namespaceContent snapshot() const;

  // writeDump of snapshot().
  base::Error dump(const std::string& path) const;

  // Replaces the whole content with that of a file written by dump. The caches are emptied
  // first and stay empty when the file cannot be read or is not such an object.
  base::Error load(const std::string& path);

  // The tree that decode fills a record from: a map from namespace name to its content. A
  // structured namespace (apollo/document.h: documentKindOf) has its "content" read as YAML or
  // JSON; a missing or empty content adds nothing, and so does a document that does not parse,
  // whose error goes to `*unreadable` (unless null; the errors of several such namespaces are
  // joined by "; "). Any other namespace adds the map of its items. With `one_namespace` and
  // exactly one entry, that entry's content alone.
  base::Tree decodeTree(bool one_namespace, base::Error* unreadable = nullptr) const;

  // Fills `*target` from decodeTree(one_namespace), fields matched under `tag_name` (see
  // base/record_decoder.h). The error names the documents that do not parse first, then the
  // decoder's failures; the record may be partly filled.
  template <typename T>
  base::Error decode(T* target, bool one_namespace, std::string_view tag_name) const {
    if (target == nullptr) return base::Error::New("apollo: decode target is null");
    base::Error unreadable;
    base::Tree tree = decodeTree(one_namespace, &unreadable);
    return joinErrors(unreadable, base::Decode(tree, tag_name, *target));
  }

 private:
  // `first` and `second` as one error: either alone when the other is success.
  static base::Error joinErrors(const base::Error& first, const base::Error& second);

  mutable std::shared_mutex lock_;
  std::map<std::string, CachePtr> caches_;  // guarded by lock_
};

}  // namespace apollo
