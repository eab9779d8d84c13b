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
// the default client (whether or not it starts) and starts it.
base::Error StartWithConf(ConfPtr conf);

// Start, then Unmarshal into `*target`; the first error.
template <typename T>
base::Error StartAndUnmarshal(T* target);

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

}  // namespace apollo
