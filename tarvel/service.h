#pragma once

#include <atomic>
#include <cstdint>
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
// Records stay alive for the life of the map, also once Clear has made them unreachable, so
// lookups hand out plain pointers that stay valid while the map exists.
//
// Thread-safety: safe for concurrent use. A lookup that repeats the previous lookup of the same
// thread in the same map, with no Insert or Clear since, takes no lock and writes no shared
// memory; other lookups take a shared lock.
class ServiceMap {
 public:
  ServiceMap();

  // Files `svc` under its name unless the name is taken, as one atomic step; false when taken.
  bool Insert(std::shared_ptr<const service> svc);

  // A service and one of its methods, found by name.
  struct Found {
    const service* svc = nullptr;        // null when no service is filed under the name
    const methodType* method = nullptr;  // null when the service is missing or lacks the method
  };
  Found Find(std::string_view service_name, std::string_view method_name) const;

  void Clear();

 private:
  void changed();

  mutable std::shared_mutex mutex_;
  // GUARDED_BY(mutex_): the records by name, and those that Clear took away.
  std::map<std::string, std::shared_ptr<const service>, std::less<>> services_;
  std::vector<std::shared_ptr<const service>> cleared_;
  // Set anew by every change, from a process-wide sequence, so that a thread's remembered
  // lookup matches only the map and the contents it was made in.
  std::atomic<uint64_t> version_{0};
};

}  // namespace tarvel
