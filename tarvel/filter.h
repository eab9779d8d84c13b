#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/context.h"
#include "tarvel/message.h"
#include "tarvel/transport.h"

namespace tarvel {

// The stages of a server that filters wrap.
using ServeFunc = std::function<base::Error(std::string_view network, std::string_view address)>;
using CloseFunc = std::function<base::Error()>;
// Handles one request and writes its reply (if any) to the transporter itself.
using RequestHandlerFunc =
    std::function<void(const Context& ctx, Message& request, Message& reply, Transporter& tr)>;

// Wraps server stages: each operation takes the next stage and returns a stage that runs
// around it. Filters of a server are applied so that the first added is the outermost.
//
// Thread-safety: the returned request handler is called from many threads at once.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;

  virtual CloseFunc FilterClose(CloseFunc next) = 0;
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) = 0;
  virtual ServeFunc FilterServe(ServeFunc next) = 0;
};

using ServerFilterPtr = std::shared_ptr<ServerFilter>;

// The process-wide default filters every new server starts with: none in this system.
const std::vector<ServerFilterPtr>& DefaultServerFilters();

}  // namespace tarvel
