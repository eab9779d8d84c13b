/*
 * Each function builds its error on the first call and returns that same object from then on; C++
 * initialises such local statics once, even under concurrent calls.
 */
#include "usercenter/errors.h"

namespace usercenter {

const base::Error& ErrInvalidArgument() {
  static const base::Error kError = base::Error::Sentinel("参数错误");
  return kError;
}

const base::Error& ErrTokenExpired() {
  static const base::Error kError = base::Error::Sentinel("token过期");
  return kError;
}

const base::Error& ErrPurviewTokenExpired() {
  // The space sets this text apart from that of ErrTokenExpired.
  static const base::Error kError = base::Error::Sentinel("token 过期");
  return kError;
}

const base::Error& ErrTooManyRequests() {
  static const base::Error kError =
      base::Error::Sentinel("usercenter: too many requests under way, try again later");
  return kError;
}

const base::Error& ErrNotConfigured() {
  static const base::Error kError =
      base::Error::Sentinel("usercenter: the client has no url, app name and key");
  return kError;
}

}  // namespace usercenter
