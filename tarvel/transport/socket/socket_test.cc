/*
 * Tests the client socket and the listener against each other over real loopback connections. Most
 * cases start from Pair, which listens on a port the kernel picks, dials it and accepts the
 * connection, then check one end through what the other sends or closes. Closing is tested from a
 * second thread blocked in Read or Accept, and the remaining cases cover error texts, the backlog
 * and the sorting of accept errors.
 */
#include "tarvel/transport/socket/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "tarvel/transport/socket/net_address.h"
#include "tarvel/transport/socket/server_socket.h"

namespace tarvel::socket {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A listener on 127.0.0.1 with one accepted connection and the dialled end of it.
struct Pair {
  ServerSocket listener;
  Socket client;
  TransporterPtr server;

  // Dial can finish before Accept is called, on the same thread, because the kernel completes the
  // handshake and queues the connection in the listener's backlog.
  Pair() {
    EXPECT_TRUE(listener.Listen("tcp", "127.0.0.1:0").ok());
    EXPECT_TRUE(client.Dial("tcp", listener.Addr()).ok());
    Accepted accepted = listener.Accept();
    EXPECT_TRUE(accepted.error.ok()) << accepted.error.text();
    server = accepted.transporter;
  }
};

// A stream may deliver the bytes in several pieces, so a single Read would not be enough here.
std::string readExactly(Reader& source, size_t n) {
  std::string data(n, '\0');
  base::Error err = ReadFull(source, std::span<char>(data.data(), data.size()));
  EXPECT_TRUE(err.ok()) << err.text();
  return data;
}

// Neither object ever had a descriptor, and closing it is still no error.
TEST(SocketTest, CloseWithoutConnectionOrListenerSucceeds) {
  Socket socket;
  EXPECT_TRUE(socket.Close().ok());
  ServerSocket listener;
  EXPECT_TRUE(listener.Close().ok());
}

TEST(SocketTest, AddressesOfBothEnds) {
  Pair pair;
  EXPECT_THAT(pair.listener.Addr(), StartsWith("127.0.0.1:"));
  // Each end's remote address must be the other's local one, the client's port included.
  EXPECT_EQ(pair.server->RemoteAddr(), pair.client.LocalAddr());
  EXPECT_EQ(pair.server->LocalAddr(), pair.client.RemoteAddr());
  EXPECT_EQ(pair.client.RemoteAddr(), pair.listener.Addr());
}

TEST(SocketTest, PeerCloseGivesEndOfStream) {
  Pair pair;
  ASSERT_TRUE(pair.client.Write("ab").ok());
  pair.client.Close();
  // Bytes sent before the close still arrive; the end of the stream comes only after them.
  EXPECT_EQ(readExactly(*pair.server, 2), "ab");
  char byte;
  base::Result<size_t> read = pair.server->Read(std::span<char>(&byte, 1));
  EXPECT_TRUE(read.error.Is(ErrEOF)) << read.error.text();
}

TEST(SocketTest, CloseWakesPendingReadWithClosedText) {
  Pair pair;
  base::Result<size_t> read;
  std::thread reader([&] {
    char byte;
    read = pair.server->Read(std::span<char>(&byte, 1));
  });
  // Gives the reader time to block in recv. If it starts later, Read meets closed_ first and gives
  // the same text, so the test does not hang on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pair.server->Close().ok());
  reader.join();
  EXPECT_THAT(read.error.text(), HasSubstr("use of closed network connection"));

  char byte;
  // This Read starts after the close and fails on the flag, before it reaches recv.
  read = pair.server->Read(std::span<char>(&byte, 1));
  EXPECT_THAT(read.error.text(), HasSubstr("use of closed network connection"));
}

TEST(SocketTest, CloseOfListenerFailsPendingAcceptNotTemporary) {
  ServerSocket listener;
  ASSERT_TRUE(listener.Listen("tcp", "127.0.0.1:0").ok());
  Accepted accepted;
  std::thread acceptor([&] { accepted = listener.Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(listener.Close().ok());
  acceptor.join();
  EXPECT_THAT(accepted.error.text(), HasSubstr("use of closed network connection"));
  // A temporary error would invite the accept loop to try again on a listener that is gone.
  EXPECT_FALSE(accepted.temporary);
  EXPECT_EQ(accepted.transporter, nullptr);

  accepted = listener.Accept();
  EXPECT_THAT(accepted.error.text(), HasSubstr("use of closed network connection"));
  // The port no longer takes connections.
  Socket late;
  EXPECT_FALSE(late.Dial("tcp", listener.Addr()).ok());
}

TEST(SocketTest, ConcurrentWritesNeverInterleave) {
  Pair pair;
  // Large enough that one send may take only a part, which is when a Write without the lock could
  // let the other in.
  const std::string first(100 * 1024, 'a');
  const std::string second(100 * 1024, 'b');
  std::thread writer_a([&] { EXPECT_TRUE(pair.client.Write(first).ok()); });
  std::thread writer_b([&] { EXPECT_TRUE(pair.client.Write(second).ok()); });
  // Reads before joining: the 200 KiB may not fit the socket buffers, and the writers would then
  // block until someone reads.
  std::string received = readExactly(*pair.server, first.size() + second.size());
  writer_a.join();
  writer_b.join();
  std::string head = received.substr(0, first.size());
  std::string tail = received.substr(first.size());
  // Either writer may get the lock first, so both orders pass, but each half must be of one
  // letter.
  EXPECT_TRUE((head == first && tail == second) || (head == second && tail == first));
}

TEST(SocketTest, ListenAndDialErrors) {
  ServerSocket listener;
  ASSERT_TRUE(listener.Listen("tcp", "127.0.0.1:0").ok());
  // One object serves three failing calls, so a failed Listen must leave it usable for the next.
  ServerSocket again;
  EXPECT_THAT(again.Listen("tcp", listener.Addr()).text(), HasSubstr("address already in use"));
  EXPECT_THAT(again.Listen("tcp", "127.0.0.1").text(), HasSubstr("missing port"));
  EXPECT_THAT(again.Listen("udp", "127.0.0.1:0").text(), HasSubstr("unknown network"));

  Socket socket;
  EXPECT_THAT(socket.Dial("tcp", "127.0.0.1:99999").text(), HasSubstr("invalid port"));
  // The failed Dial left no descriptor, so Write reports an error without sending.
  EXPECT_FALSE(socket.Write("x").ok());
}

TEST(SocketTest, BacklogIsTheSystemMaximum) {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  // Stays 128 when the file cannot be opened.
  int expected = 128;
  file >> expected;
  EXPECT_EQ(ListenBacklog(), expected);
}

TEST(SocketTest, AcceptRetriesWhatBelongsToThePendingConnection) {
  for (int error :
       {EMFILE, ENFILE, EINTR, EAGAIN, ETIMEDOUT, ECONNRESET, ECONNABORTED, ENETDOWN, EPROTO,
        ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(IsTemporaryAcceptError(error)) << ErrnoText(error);
  }
  // These concern the listener itself or the system's memory, so trying again at once is not
  // expected to help.
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT, ENOMEM, ENOBUFS, EPERM}) {
    EXPECT_FALSE(IsTemporaryAcceptError(error)) << ErrnoText(error);
  }
}

TEST(SocketTest, ReleasedDescriptorBelongsToTheCaller) {
  Pair pair;
  std::string remote = pair.server->RemoteAddr();
  int fd = pair.server->ReleaseFd();
  ASSERT_GE(fd, 0);
  // The first release gave up ownership, so a second has nothing to hand out.
  EXPECT_EQ(pair.server->ReleaseFd(), -1);
  EXPECT_EQ(pair.server->RemoteAddr(), remote);
  pair.server.reset();  // the transporter no longer closes it
  // The connection must outlive the transporter: the bytes are read straight from the released
  // descriptor.
  ASSERT_TRUE(pair.client.Write("hi").ok());
  char got[2];
  EXPECT_EQ(::read(fd, got, 2), 2);
  ::close(fd);
}

}  // namespace
}  // namespace tarvel::socket
