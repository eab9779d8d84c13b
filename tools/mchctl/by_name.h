#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>

#include "tools/mchctl/options.h"

namespace mchctl {

using ReplyFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;
using ReplyPrinter = std::function<int(const google::protobuf::Message& reply)>;

// `mchctl --registry ... instances`: prints the healthy instances the naming server holds for
// the service, one address a line. The exit status: 0, or 1 when there are none or the naming
// server cannot be asked.
int ListInstances(const Options& options);

// Calls options.method with `arg` through the naming server (options.registry). One call
// hands its reply to `print` and returns what that returns. With --repeat, options.repeat calls
// run, options.concurrency at a time, and a summary is printed: the number that succeeded, the
// latency percentiles and, for each instance, the calls it took with how many succeeded and
// failed and its first error (calls that reached no instance under "(no instance)"); the exit
// status is 0 when all succeeded. A failure prints its text on standard error and gives 1.
int CallByName(const Options& options, const google::protobuf::Message& arg,
               const ReplyFactory& new_reply, const ReplyPrinter& print);

}  // namespace mchctl
