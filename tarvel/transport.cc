/*
 * Keeps one process-wide pair of factories behind a mutex; registration replaces both together,
 * and each creating function calls a copy of its own.
 */
#include "tarvel/transport.h"

#include <mutex>

namespace tarvel {
namespace {

struct Factories {
  std::mutex mutex;
  TransporterFactory transporter;
  ServerTransporterFactory server;
};

Factories& installed() {
  // Built on first use, so registering from another file's static initializer works whatever the
  // initialization order.
  static Factories factories;
  return factories;
}

}  // namespace

void RegisterTransporter(TransporterFactory transporter, ServerTransporterFactory server) {
  Factories& factories = installed();
  std::lock_guard lock(factories.mutex);
  factories.transporter = std::move(transporter);
  factories.server = std::move(server);
}

TransporterPtr NewTransporter() {
  Factories& factories = installed();
  TransporterFactory make;
  {
    // Only the copy needs the lock; the factory runs after its release and may itself register or
    // create.
    std::lock_guard lock(factories.mutex);
    make = factories.transporter;
  }
  return make ? make() : nullptr;
}

ServerTransporterPtr GetServerTransporter() {
  Factories& factories = installed();
  ServerTransporterFactory make;
  {
    std::lock_guard lock(factories.mutex);
    make = factories.server;
  }
  return make ? make() : nullptr;
}

}  // namespace tarvel
