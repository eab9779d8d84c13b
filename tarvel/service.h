#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/method_table.h"

namespace tarvel {

// A callable method of a registered service.
struct methodType {
  MethodEntry method;  // name, and the means to call it with (context, argument, reply)
  std::string ArgType;
  std::string ReplyType;
  bool IsDummyReply = false;  // the reply type has no fields: replies carry an empty body
};

// A registered service object.
struct service {
  std::string name;
  std::shared_ptr<void> rcvr;
  std::map<std::string, methodType, std::less<>> methods;  // exact, case-sensitive names
};

// The method table of `methods` in ascending order of name: the entries that pass the seven
// tests of the calling convention. With `modifiable` false only const methods are in the
// object's method set; others are passed over silently. With `report`, each entry that fails
// a test logs one line through the framework logger.
std::map<std::string, methodType, std::less<>> suitableMethods(
    const std::vector<MethodEntry>& methods, bool modifiable, bool report);

// Builds the service record of `receiver` under `name`; fails with the "no exported methods of
// suitable type" error (with its hint when the reference form would have methods).
base::Result<std::shared_ptr<const service>> newService(const std::string& name, Receiver receiver);

// Service name -> service record.
//
// Thread-safety: safe for concurrent use; lookups take a shared lock.
class ServiceMap {
 public:
  // Files `svc` under its name unless the name is taken, as one atomic step; false when taken.
  bool Insert(std::shared_ptr<const service> svc);

  // The record filed under `name`, or nullptr.
  std::shared_ptr<const service> Find(std::string_view name) const;

  void Clear();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const service>, std::less<>> services_;
};

}  // namespace tarvel
