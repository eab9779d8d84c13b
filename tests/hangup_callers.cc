// hangup-callers: callers that each send one call and hang up without waiting for the answer,
// for the end-to-end test of calls whose caller has gone.
//
//   hangup-callers --addr HOST:PORT [--method GetMchInfo|Login] [--callers N] [--at-once N]
//
// Opens --at-once connections (default 100), sends a call on each (no time limit): GetMchInfo
// {"name":"acme"} (the default) or Login {"userName":"alice","passWord":"alice-local-pass"};
// closes them all, and goes on until --callers (default 1000) have hung up. Exits 0 once done,
// 1 when a connection cannot be opened or written.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "merchant/api/pb/api.pb.h"
#include "tarvel/message.h"
#include "tarvel/protocol.h"

namespace {

struct Flags {
  std::string host;
  uint16_t port = 0;
  std::string method = "GetMchInfo";
  int callers = 1000;
  int at_once = 100;
};

bool parse(int argc, char** argv, Flags& flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (flag == "--addr") {
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos) return false;
        flags.host = value.substr(0, colon);
        flags.port = static_cast<uint16_t>(std::stoi(value.substr(colon + 1)));
      } else if (flag == "--method") {
        flags.method = value;
      } else if (flag == "--callers") {
        flags.callers = std::stoi(value);
      } else if (flag == "--at-once") {
        flags.at_once = std::stoi(value);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && !flags.host.empty() && flags.callers > 0 && flags.at_once > 0 &&
         (flags.method == "GetMchInfo" || flags.method == "Login");
}

std::string callFrame(const std::string& method) {
  tarvel::MessagePtr message = tarvel::GetMessage();
  message->SetService("merchant");
  message->SetMethod(method);
  message->SetSeq(1);
  if (method == "Login") {
    pb::ArgLogin arg;
    arg.set_user_name("alice");
    arg.set_pass_word("alice-local-pass");
    message->Data = arg.SerializeAsString();
  } else {
    pb::ArgMch arg;
    arg.set_name("acme");
    message->Data = arg.SerializeAsString();
  }
  std::string frame;
  (void)tarvel::GetProtocol()->EncodeMessage(*message, frame);
  tarvel::PutMessage(std::move(message));
  return frame;
}

int dialAndSend(const Flags& flags, const std::string& frame) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(flags.port);
  if (::inet_pton(AF_INET, flags.host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parse(argc, argv, flags)) {
    fmt::print(stderr,
               "usage: hangup-callers --addr HOST:PORT [--method GetMchInfo|Login] [--callers N] "
               "[--at-once N]\n");
    return 2;
  }
  const std::string frame = callFrame(flags.method);
  for (int done = 0; done < flags.callers;) {
    std::vector<int> open;
    for (int i = 0; i < flags.at_once && done + i < flags.callers; ++i) {
      const int fd = dialAndSend(flags, frame);
      if (fd < 0) {
        fmt::print(stderr, "hangup-callers: caller {}: {}\n", done + i, std::strerror(errno));
        for (int other : open) ::close(other);
        return 1;
      }
      open.push_back(fd);
    }
    for (int fd : open) ::close(fd);
    done += static_cast<int>(open.size());
  }
  return 0;
}
