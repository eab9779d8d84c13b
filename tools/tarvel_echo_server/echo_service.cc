#include "tools/tarvel_echo_server/echo_service.h"

#include <memory>

namespace tarvel_echo {

base::Error EchoService::Echo(const tarvel::Context&, const EchoMessage& arg,
                              EchoMessage* reply) const {
  reply->set_payload(arg.payload());
  return {};
}

tarvel::Receiver EchoReceiver() {
  // Echo never waits, so it runs on the connection's event loop.
  return tarvel::MakeReceiver(std::make_shared<const EchoService>(),
                              {{"Echo", &EchoService::Echo, tarvel::CallKind::kNonBlocking}});
}

}  // namespace tarvel_echo
