#include "tarvel/runtime/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace tarvel::runtime {
namespace {

void* runBody(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    // The body reports its own failures; an escaping exception must not end the process.
  }
  return nullptr;
}

}  // namespace

base::Error StartDetachedThread(size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Error::Format("failed to start thread: {}", std::strerror(rc));
  owned.release();  // runBody owns it now
  return {};
}

}  // namespace tarvel::runtime
