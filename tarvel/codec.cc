#include "tarvel/codec.h"

#include <atomic>

namespace tarvel {
namespace {

std::atomic<std::shared_ptr<const Codec>>& installedCodec() {
  static std::atomic<std::shared_ptr<const Codec>> codec;
  return codec;
}

}  // namespace

void RegisterCodec(std::shared_ptr<const Codec> codec) { installedCodec().store(std::move(codec)); }

std::shared_ptr<const Codec> GetCodec() { return installedCodec().load(); }

}  // namespace tarvel
