#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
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
