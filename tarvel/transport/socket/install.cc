// Installs the socket transporters as the process-wide factories when the program starts.

#include <memory>

#include "tarvel/transport.h"
#include "tarvel/transport/socket/server_socket.h"
#include "tarvel/transport/socket/socket.h"

// Referenced by the link options of this library so that the linker keeps this file, and with
// it the registration below, in every program that links the socket transport.
extern "C" const int tarvel_socket_installed = [] {
  tarvel::RegisterTransporter([] { return std::make_shared<tarvel::socket::Socket>(); },
                              [] { return std::make_unique<tarvel::socket::ServerSocket>(); });
  return 1;
}();
