#pragma once

#include "base/error.h"
#include "tarvel/context.h"
#include "tarvel/method_table.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace tarvel_echo {

// A service with one method, Echo, that answers with its argument. Stateless.
class EchoService {
 public:
  base::Error Echo(const tarvel::Context& ctx, const EchoMessage& arg, EchoMessage* reply) const;
};

// The receiver to register: a shared EchoService and its method table.
tarvel::Receiver EchoReceiver();

}  // namespace tarvel_echo
