#include "tarvel/codec.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarvel {
namespace {

struct InstalledCodecs {
  std::mutex mutex;
  std::shared_ptr<const Codec> current;  // GUARDED_BY(mutex)
  // Every codec replaced so far, kept alive for the plain pointers handed out by
  // InstalledCodec; codecs are installed at start-up, so this stays tiny.
  std::vector<std::shared_ptr<const Codec>> replaced;  // GUARDED_BY(mutex)
  std::atomic<const Codec*> current_pointer{nullptr};
};

InstalledCodecs& installed() {
  // Never destroyed: detached threads may still frame messages while the process exits.
  static InstalledCodecs& codecs = *new InstalledCodecs();
  return codecs;
}

}  // namespace

base::Error Codec::AppendEncoded(const Header& value, std::string& out) const {
  base::Result<std::string> encoded = Encode(value);
  if (!encoded.ok()) return encoded.error;
  out.append(encoded.value);
  return {};
}

base::Error Codec::EncodeInto(const google::protobuf::Message& value, std::string& out) const {
  base::Result<std::string> encoded = Encode(value);
  if (!encoded.ok()) {
    out.clear();
    return encoded.error;
  }
  out = std::move(encoded.value);
  return {};
}

void RegisterCodec(std::shared_ptr<const Codec> codec) {
  InstalledCodecs& codecs = installed();
  std::lock_guard lock(codecs.mutex);
  if (codecs.current) codecs.replaced.push_back(std::move(codecs.current));
  codecs.current = std::move(codec);
  codecs.current_pointer.store(codecs.current.get(), std::memory_order_release);
}

std::shared_ptr<const Codec> GetCodec() {
  InstalledCodecs& codecs = installed();
  std::lock_guard lock(codecs.mutex);
  return codecs.current;
}

const Codec* InstalledCodec() {
  return installed().current_pointer.load(std::memory_order_acquire);
}

}  // namespace tarvel
