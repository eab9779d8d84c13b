#pragma once

#include <string>

#include "apollo/change.h"
#include "apollo/client.h"
#include "apollo/conf.h"
#include "base/error.h"

namespace apollo {

// The process-wide default client, for the package-level entry points below.
//
// Example (the service's start):
//   EntityConf conf;
//   if (auto err = apollo::StartAndUnmarshal(&conf)) Fatal(err);
//   apollo::OnConfigChange([](const apollo::ChangeEvent&) {
//     EntityConf fresh;
//     if (auto err = apollo::Unmarshal(&fresh)) ...;
//   });
//
// Thread-safe: the default client is replaced as a whole reference.

// The default client; none until a start entry point has run.
ClientPtr defaultClient();

// Settings from the environment, else from "apollo.json" (see lookupConf), then
// StartWithConf. A settings failure is returned without starting anything.
base::Error Start();

// NewConf(path), then StartWithConf.
base::Error StartWithConfFile(const std::string& path);

// Sets an empty TagName to "config" (in the shared record), makes a client of `conf`, makes it
// the default client (whether or not it starts) and starts it with `dump`.
base::Error StartWithConf(ConfPtr conf, Client::StartDump dump = Client::StartDump::kAtOnce);

// Start, then Unmarshal into `*target`; the first error.
template <typename T>
base::Error StartAndUnmarshal(T* target);

// StartAndUnmarshal for a service that judges its configuration: then `check(*target)`, a
// function returning base::Error. The start-up release goes to the local dump only once the
// record decodes and `check` accepts it, so that a refused one leaves the dump as it was.
template <typename T, typename Check>
base::Error StartAndUnmarshal(T* target, Check check);

// OnConfigChange of the default client; nothing happens when there is none.
void OnConfigChange(ChangeCallback callback);

// OnCheckedConfigChange of the default client: `callback` may refuse a release by returning an
// error, which keeps it out of the local dump. Nothing happens when there is no client.
void OnCheckedConfigChange(CheckedChangeCallback callback);

// Unmarshal of the default client; an error when there is none.
template <typename T>
base::Error Unmarshal(T* target) {
  ClientPtr client = defaultClient();
  if (!client) return base::Error::New("apollo: no client has been started");
  return client->Unmarshal(target);
}

template <typename T>
base::Error StartAndUnmarshal(T* target) {
  if (auto err = Start()) return err;
  return Unmarshal(target);
}

namespace internal {
// Start with the local dump held back until the start-up content is accepted.
base::Error StartHoldingDump();
}  // namespace internal

template <typename T, typename Check>
base::Error StartAndUnmarshal(T* target, Check check) {
  if (auto err = internal::StartHoldingDump()) return err;
  if (auto err = Unmarshal(target)) return err;
  if (base::Error err = check(static_cast<const T&>(*target))) return err;
  defaultClient()->AcceptStartRelease();
  return base::Error();
}

}  // namespace apollo
