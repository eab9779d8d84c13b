#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Sentinel(std::string text) {
  // Deliberately never deleted; the aliasing constructor gives a pointer without a control
  // block, so copies cost no reference counting and the destructor frees nothing.
  const Rep* rep = new Rep{std::move(text), nullptr};
  return Error(std::shared_ptr<const Rep>(std::shared_ptr<const Rep>(), rep));
}

const std::string& Error::text() const {
  // Never destroyed, for the same reason as sentinels.
  static const std::string& kEmpty = *new std::string();
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Wrap(std::string_view context) const {
  if (!rep_) return *this;
  std::string text;
  text.reserve(context.size() + 2 + rep_->text.size());
  text.append(context).append(": ").append(rep_->text);
  return Error(std::make_shared<const Rep>(Rep{std::move(text), rep_}));
}

bool Error::Is(const Error& target) const {
  for (const Rep* rep = rep_.get(); rep != nullptr; rep = rep->cause.get()) {
    if (rep == target.rep_.get()) return true;
  }
  return !rep_ && !target.rep_;
}

}  // namespace base
