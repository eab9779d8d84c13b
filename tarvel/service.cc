/*
 * Turns a receiver's method entries into an immutable service record and keeps such records
 * findable by name. newService has suitableMethods filter the entries through fitsConvention, and
 * Insert files the finished record. Find first tries the calling thread's last lookup and
 * otherwise searches under the shared lock. The two agree through version_: Insert and Clear
 * change it while holding the exclusive lock, which makes remembered lookups stop matching.
 */
#include "tarvel/service.h"

#include <algorithm>
#include <mutex>

#include "tarvel/logger.h"

namespace tarvel {
namespace {

// The first failing test of the calling convention, logged when `report` is set.
bool fitsConvention(const MethodEntry& entry, bool report) {
  // The tests run in a fixed order and stop at the first failure, so an entry with 3 inputs and 2
  // outputs logs only the line about its inputs.
  const MethodSignature& s = entry.signature;
  Logger& log = GetLogger();
  const std::string& name = entry.name;
  if (s.inputs != 4) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: method {:?} has {} input parameters; needs exactly four",
                 name, s.inputs);
    }
    return false;
  }
  if (!s.context_first) {
    if (report) {
      log.Errorf(
          "tarvel.suitableMethods: method {} must use context.Context as the first parameter",
          name);
    }
    return false;
  }
  if (!s.arg_exported) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: argument type of method {:?} is not exported: {:?}", name,
                 s.arg_type);
    }
    return false;
  }
  if (!s.reply_is_pointer) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: reply type of method {:?} is not a pointer: {:?}", name,
                 s.reply_type);
    }
    return false;
  }
  if (!s.reply_exported) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: reply type of method {:?} is not exported: {:?}", name,
                 s.reply_type);
    }
    return false;
  }
  if (s.outputs != 1) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: method {:?} has {} output parameters; needs exactly one",
                 name, s.outputs);
    }
    return false;
  }
  if (!s.output_is_error) {
    if (report) {
      log.Errorf("tarvel.suitableMethods: return type of method {:?} is {:?}, must be error", name,
                 s.output_type);
    }
    return false;
  }
  return true;
}

}  // namespace

std::map<std::string, methodType, std::less<>> suitableMethods(
    const std::vector<MethodEntry>& methods, bool modifiable, bool report) {
  std::vector<const MethodEntry*> sorted;
  for (const MethodEntry& entry : methods) sorted.push_back(&entry);
  // The stable sort keeps entries of equal name in their given order, and emplace below never
  // replaces. Of two entries named "Add" that both pass the tests, the one listed first wins.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MethodEntry* a, const MethodEntry* b) { return a->name < b->name; });

  std::map<std::string, methodType, std::less<>> table;
  for (const MethodEntry* entry : sorted) {
    if (entry->signature.needs_modifiable_receiver && !modifiable) continue;
    if (!fitsConvention(*entry, report)) continue;
    methodType method;
    method.method = *entry;
    method.ArgType = entry->signature.arg_type;
    method.ReplyType = entry->signature.reply_type;
    // Needs a real reply object, since the field count is read from its descriptor; the object is
    // discarded at once.
    method.IsDummyReply = entry->new_reply()->GetDescriptor()->field_count() == 0;
    table.emplace(entry->name, std::move(method));
  }
  return table;
}

base::Result<std::shared_ptr<const service>> newService(const std::string& name,
                                                        Receiver receiver) {
  auto svc = std::make_shared<service>();
  svc->name = name;
  svc->methods = suitableMethods(receiver.methods, receiver.modifiable, true);
  if (svc->methods.empty()) {
    std::string text =
        "tarvel.server.Register: type " + name + " has no exported methods of suitable type";
    // A second, silent pass as if the receiver were modifiable. If it finds methods, only the
    // receiver's form was at fault. For a receiver that is already modifiable it is empty again,
    // so no hint is added.
    if (!suitableMethods(receiver.methods, true, false).empty()) {
      text += " (hint: pass a pointer to value of that type)";
    }
    return base::Error::New(std::move(text));
  }
  svc->rcvr = std::move(receiver.object);
  return std::shared_ptr<const service>(std::move(svc));
}

namespace {

std::atomic<uint64_t> map_versions{0};

// The last lookup of this thread.
struct LastLookup {
  const ServiceMap* map = nullptr;
  uint64_t version = 0;
  std::string service;
  std::string method;
  ServiceMap::Found found;
};

LastLookup& lastLookup() {
  thread_local LastLookup last;
  return last;
}

}  // namespace

// Even an empty map takes a fresh number. If a map with version 1 is destroyed and another is
// built at the same address, the new one gets 2, so a thread's remembered pointers into the old
// map do not match.
ServiceMap::ServiceMap() { changed(); }

void ServiceMap::changed() {
  version_.store(map_versions.fetch_add(1, std::memory_order_relaxed) + 1,
                 std::memory_order_release);
}

bool ServiceMap::Insert(std::shared_ptr<const service> svc) {
  std::unique_lock lock(mutex_);
  // A taken name leaves version_ alone, as the contents are the same and remembered lookups still
  // hold.
  if (!services_.emplace(svc->name, svc).second) return false;
  changed();
  return true;
}

ServiceMap::Found ServiceMap::Find(std::string_view service_name,
                                   std::string_view method_name) const {
  LastLookup& last = lastLookup();
  // Each thread has one slot for all maps, so alternating between two names misses every time.
  // Failed lookups are remembered too, until an Insert changes the version.
  if (last.map == this && last.version == version_.load(std::memory_order_acquire) &&
      last.method == method_name && last.service == service_name) {
    return last.found;
  }
  Found found;
  uint64_t version;
  {
    std::shared_lock lock(mutex_);
    // Read under the lock, so it belongs to exactly the contents searched below. Relaxed order is
    // enough because the mutex already orders it after the last change.
    version = version_.load(std::memory_order_relaxed);
    auto it = services_.find(service_name);
    if (it != services_.end()) {
      found.svc = it->second.get();
      auto method = found.svc->methods.find(method_name);
      if (method != found.svc->methods.end()) found.method = &method->second;
    }
  }
  last.map = this;
  last.version = version;
  last.service.assign(service_name);
  last.method.assign(method_name);
  last.found = found;
  return found;
}

void ServiceMap::Clear() {
  std::unique_lock lock(mutex_);
  // The records are moved aside rather than destroyed because callers and thread slots may still
  // hold plain pointers to them. Their names become free for a new Insert.
  for (auto& [name, svc] : services_) cleared_.push_back(std::move(svc));
  services_.clear();
  changed();
}

}  // namespace tarvel
