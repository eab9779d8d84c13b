#include "tarvel/service.h"

#include <algorithm>
#include <mutex>

#include "tarvel/logger.h"

namespace tarvel {
namespace {

// The first failing test of the calling convention, logged when `report` is set.
bool fitsConvention(const MethodEntry& entry, bool report) {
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
    if (!suitableMethods(receiver.methods, true, false).empty()) {
      text += " (hint: pass a pointer to value of that type)";
    }
    return base::Error::New(std::move(text));
  }
  svc->rcvr = std::move(receiver.object);
  return std::shared_ptr<const service>(std::move(svc));
}

bool ServiceMap::Insert(std::shared_ptr<const service> svc) {
  std::unique_lock lock(mutex_);
  return services_.emplace(svc->name, svc).second;
}

std::shared_ptr<const service> ServiceMap::Find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

void ServiceMap::Clear() {
  std::unique_lock lock(mutex_);
  services_.clear();
}

}  // namespace tarvel
