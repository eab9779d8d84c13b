// The accept loop, and the handing of each accepted connection to an event loop.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tarvel/errors.h"
#include "tarvel/logger.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/util/duration.h"

namespace tarvel {
namespace {

using std::chrono::milliseconds;

// Doubling from here gives 5, 10, 20, 40, 80, 160, 320 and 640 ms; the next step, 1280 ms, is cut
// to kMaxAcceptDelay.
constexpr milliseconds kFirstAcceptDelay{5};
constexpr milliseconds kMaxAcceptDelay{1000};

}  // namespace

base::Error server::acceptLoop() {
  milliseconds delay{0};
  for (;;) {
    if (status_.IsClosing()) return ErrShutdown;
    Accepted accepted = tr_->Accept();
    if (accepted.error.ok()) {
      adopt(std::move(accepted.transporter));
      continue;
    }
    // Closing the listener may itself make Accept fail, so the status is read again: a shutdown
    // must come back as ErrShutdown, not as an accept failure.
    if (status_.IsClosing()) return ErrShutdown;
    if (!accepted.temporary) return accepted.error.Wrap("failed to accept connection");
    // The delay keeps growing for the life of the loop; successful accepts do not reset it.
    delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
    GetLogger().Errorf("tarvel.server.serve: Accept error: {}; retrying in {}", accepted.error,
                       util::FormatDuration(delay));
    option_.accept_retry_sleep(delay);
  }
}

// Moves the descriptor from the transporter to a Connection. A failure is logged and drops this
// connection alone; the accept loop goes on.
void server::adopt(TransporterPtr transporter) {
  const std::string remote = transporter->RemoteAddr();
  const int fd = transporter->ReleaseFd();
  if (fd < 0) {
    GetLogger().Errorf("tarvel.server.serve: connection {} dropped: it has no descriptor", remote);
    transporter->Close();
    return;
  }
  // The event loop reads until EAGAIN, so a blocking descriptor would hold up its other
  // connections.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    GetLogger().Errorf("tarvel.server.serve: connection {} dropped: cannot make it non-blocking",
                       remote);
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), loops_->Next(), fd,
                                           transporter->LocalAddr(), remote);
  // A failed Start has taken the connection out of the live set again, so conn is the last
  // reference and its destructor closes fd.
  if (base::Error err = conn->Start()) {
    GetLogger().Errorf("tarvel.server.serve: connection {} dropped: {}", remote, err);
  }
}

}  // namespace tarvel
