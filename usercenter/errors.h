#pragma once

#include "base/error.h"

namespace usercenter {

// "参数错误": an argument failed its test; nothing was sent.
const base::Error& ErrInvalidArgument();

// "token过期": GetUserInfo found no cached user for the token.
const base::Error& ErrTokenExpired();

// "token 过期": the permission operations found no cached user or permission map.
const base::Error& ErrPurviewTokenExpired();

// A request refused at once: as many as the client allows are under way, and as many as may
// wait for a place are waiting.
const base::Error& ErrTooManyRequests();

// A call on an empty client.
const base::Error& ErrNotConfigured();

}  // namespace usercenter
