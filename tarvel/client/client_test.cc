/*
 * Runs the client against real sockets on the loopback interface, with the peer's side played by
 * the test. RawPeer hands the accepted connection over, so a test reads each request and chooses
 * the order, content and moment of the answers; EchoPeer answers by itself on a thread for tests
 * that need volume. Reading a request with readFrame also serves as a signal that the call has
 * been sent. Waits on blocked calls mostly carry generous limits, and locals are declared with the
 * peer before the client, so that the client is destroyed first.
 */
#include "tarvel/client/client.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/async.h"
#include "tarvel/transport/socket/server_socket.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using namespace std::string_literals;

// A peer on 127.0.0.1 that accepts connections and hands them to the test.
class RawPeer {
 public:
  // Port 0 lets the system pick a free port, which Addr then reports. Listening starts here, so a
  // client can connect before Accept is called: the system completes the connection and keeps it
  // until then. That is why tests can dial and accept on one thread.
  RawPeer() { EXPECT_TRUE(listener_.Listen("tcp", "127.0.0.1:0").ok()); }

  std::string Addr() const { return listener_.Addr(); }

  TransporterPtr Accept() {
    Accepted accepted = listener_.Accept();
    EXPECT_TRUE(accepted.error.ok()) << accepted.error.text();
    return accepted.transporter;
  }

 private:
  socket::ServerSocket listener_;
};

// Blocks until a whole frame has arrived, so once it returns the call behind the frame is known to
// have been sent.
MessagePtr readFrame(Transporter& conn) {
  base::Result<MessagePtr> message = GetProtocol()->DecodeMessage(conn);
  EXPECT_TRUE(message.ok()) << message.error.text();
  return std::move(message.value);
}

std::string replyFrame(const Message& request, std::string body) {
  // Cloning keeps the request's Seq, by which the client finds the call. The type must change to a
  // reply, except for an echo, whose answer Client::Echo accepts only with the echo type.
  MessagePtr reply = CloneMessage(request);
  reply->SetType(request.GetType() == TypeEcho ? TypeEcho : TypeReply);
  reply->Data = std::move(body);
  std::string frame;
  EXPECT_TRUE(GetProtocol()->EncodeMessage(*reply, frame).ok());
  PutMessage(std::move(reply));
  return frame;
}

void answer(Transporter& conn, const Message& request, std::string_view value) {
  // Call decodes the body as a protobuf message, so the value is wrapped in a StringValue. Tests
  // that use Go or RoundTrip look at the raw body and call replyFrame directly.
  StringValue body;
  body.set_value(std::string(value));
  ASSERT_TRUE(conn.Write(replyFrame(request, body.SerializeAsString())).ok());
}

// Answers every frame of one connection with its own body, on a thread of its own, until the
// client goes away. `before_reading` runs first, so a test can hold the peer back.
class EchoPeer {
 public:
  explicit EchoPeer(std::function<void()> before_reading = nullptr) {
    // The thread accepts, so the constructor returns at once and the test can dial.
    // `before_reading` runs after the accept: the client is connected by then, but its frames pile
    // up unread.
    thread_ = std::thread([this, before_reading = std::move(before_reading)] {
      TransporterPtr conn = peer_.Accept();
      if (before_reading) before_reading();
      for (;;) {
        base::Result<MessagePtr> request = GetProtocol()->DecodeMessage(*conn);
        // A failed read is the normal end: the client has closed its connection.
        if (!request.ok()) return;
        if (!conn->Write(replyFrame(*request.value, request.value->Data)).ok()) return;
        PutMessage(std::move(request.value));
      }
    });
  }
  // The join returns only after the client's connection has ended, so the client must be destroyed
  // or closed first. Declaring the peer before the client gives that order.
  ~EchoPeer() { thread_.join(); }

  std::string Addr() const { return peer_.Addr(); }

 private:
  RawPeer peer_;
  std::thread thread_;
};

std::unique_ptr<Client> dial(const std::string& addr, const ClientOptions& options = {}) {
  auto client = Client::Dial(addr, options);
  EXPECT_TRUE(client.ok()) << client.error.text();
  return std::move(client.value);
}

StringValue text(std::string value) {
  StringValue message;
  message.set_value(std::move(value));
  return message;
}

TEST(ClientTest, RepliesAreMatchedBySeq) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();

  StringValue first, second;
  auto call_first =
      std::async(std::launch::async, [&] { return client->Call("svc", "M", text("1"), &first); });
  // Read before the second call starts, which settles which request belongs to which call.
  MessagePtr request_first = readFrame(*conn);
  auto call_second =
      std::async(std::launch::async, [&] { return client->Call("svc", "M", text("2"), &second); });
  MessagePtr request_second = readFrame(*conn);
  EXPECT_NE(request_first->GetSeq(), request_second->GetSeq());

  // Answered in the opposite order, both replies in one write.
  StringValue body;
  body.set_value("for second");
  // Put first in the write although it was asked second: a client that matched replies by order of
  // arrival would swap the two values.
  std::string both = replyFrame(*request_second, body.SerializeAsString());
  body.set_value("for first");
  both += replyFrame(*request_first, body.SerializeAsString());
  ASSERT_TRUE(conn->Write(both).ok());
  EXPECT_TRUE(call_first.get().ok());
  EXPECT_TRUE(call_second.get().ok());
  EXPECT_EQ(first.value(), "for first");
  EXPECT_EQ(second.value(), "for second");
}

TEST(ClientTest, ManyConcurrentCallersEachGetTheirOwnReply) {
  // Callers reading their own replies in turns, and the loop reading all of them.
  for (const bool caller_reads_reply : {true, false}) {
    SCOPED_TRACE(caller_reads_reply ? "callers read" : "the loop reads");
    EchoPeer peer;
    ClientOptions options;
    options.caller_reads_reply = caller_reads_reply;
    auto client = dial(peer.Addr(), options);
    // 8 threads with 300 calls each make 2400 calls for each setting.
    constexpr int kThreads = 8, kCalls = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // The body names the thread and its call, such as "3/17", and no other call has the same
          // one, so a reply given to the wrong caller is counted in `wrong`.
          std::string mine = std::to_string(t) + "/" + std::to_string(i);
          StringValue reply;
          base::Error err =
              client->Call("svc", "M", text(mine), &reply, nullptr, milliseconds(20'000));
          if (err || reply.value() != mine) ++wrong;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    // With all callers gone, one more round trip shows that the connection still works and that
    // its reading was not left with a caller that has finished.
    EXPECT_TRUE(client->Echo().ok());
  }
}

// What a Go callback saw: the reply's body (or the error) and whether it ran on a loop thread.
struct CallbackSeen {
  std::string body;
  bool on_loop = false;
};

std::future<CallbackSeen> goWith(Client& client, std::string body) {
  // std::function needs a callable that can be copied and a promise can only be moved, hence the
  // shared pointer.
  auto seen = std::make_shared<std::promise<CallbackSeen>>();
  std::future<CallbackSeen> future = seen->get_future();
  MessagePtr request = GetMessage();
  request->Data = std::move(body);
  client.Go(std::move(request), [seen](base::Result<MessagePtr> reply) {
    // The body is taken out before the message is given back below.
    seen->set_value({reply.ok() ? reply.value->Data : reply.error.text(),
                     runtime::EventLoop::Current() != nullptr});
    if (reply.ok()) PutMessage(std::move(reply.value));
  });
  return future;
}

TEST(ClientTest, ACallerReadingItsOwnReplyDeliversTheOthersAsTheLoopWould) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();

  // Alone on the connection, the first caller reads the socket itself; the callback call and
  // the second caller come while it waits.
  StringValue first_reply, second_reply;
  auto first = std::async(std::launch::async, [&] {
    return client->Call("svc", "M", text("1"), &first_reply, nullptr, milliseconds(20'000));
  });
  // Once this frame is here the first call is out and was alone when it was sent. The calls below
  // start only now, so they cannot take the reading from it.
  MessagePtr request_first = readFrame(*conn);
  std::future<CallbackSeen> callback = goWith(*client, "go");
  MessagePtr request_go = readFrame(*conn);
  auto second = std::async(std::launch::async, [&] {
    return client->Call("svc", "M", text("2"), &second_reply, nullptr, milliseconds(20'000));
  });
  MessagePtr request_second = readFrame(*conn);

  // Neither reply is for the first caller, so it has to deliver both and go on waiting for its
  // own.
  ASSERT_TRUE(conn->Write(replyFrame(*request_go, "went") +
                          replyFrame(*request_second, text("for second").SerializeAsString()))
                  .ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(second_reply.value(), "for second");
  const CallbackSeen seen = callback.get();
  EXPECT_EQ(seen.body, "went");
  // The reading caller's thread is no loop thread; the callback must be passed to the loop even
  // though the caller read its reply.
  EXPECT_TRUE(seen.on_loop) << "a callback ran on the reading caller's thread";
  answer(*conn, *request_first, "for first");
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(first_reply.value(), "for first");

  // The loop watches the socket again once the caller is through.
  std::future<CallbackSeen> later = goWith(*client, "later");
  MessagePtr request_later = readFrame(*conn);
  ASSERT_TRUE(conn->Write(replyFrame(*request_later, "later")).ok());
  // A limited wait: if the loop no longer watched the socket, the test would fail here and not
  // hang in get.
  ASSERT_EQ(later.wait_for(milliseconds(20'000)), std::future_status::ready);
  EXPECT_EQ(later.get().body, "later");
}

TEST(ClientTest, ACallerReadingItsReplyHasTheLoopWriteWhatTheSocketDidNotTake) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  EchoPeer peer([released] { released.wait(); });
  auto client = dial(peer.Addr());
  // 8 MiB is within the default max_queued_bytes of 16 MiB, yet more than the socket takes while
  // the peer reads nothing.
  const std::string large(8 << 20, 'w');
  StringValue reply;
  auto call = std::async(std::launch::async, [&] {
    return client->Call("svc", "M", text(large), &reply, nullptr, milliseconds(30'000));
  });
  // The rest of the frame waits for the loop, which must be told when the socket takes more.
  ASSERT_TRUE(base::Eventually([&] { return client->QueuedBytes() > 0; }));
  // The peer starts to read only after part of the frame has been seen in the queue, so the rest
  // cannot have gone out in the first write.
  go.set_value();
  ASSERT_EQ(call.wait_for(milliseconds(30'000)), std::future_status::ready);
  EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(reply.value(), large);
}

TEST(ClientTest, CloseEndsTheWaitOfACallerReadingItsReply) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();
  StringValue reply;
  auto call = std::async(std::launch::async, [&] {
    return client->Call("svc", "M", text("never answered"), &reply, nullptr, milliseconds(120'000));
  });
  // The request has arrived, so the call is pending when Close runs.
  MessagePtr request = readFrame(*conn);
  client->Close();
  // The 20 s allowed here are well under the call's own 120 s, so the wait ending in time is due
  // to Close and not to the call's limit.
  ASSERT_EQ(call.wait_for(milliseconds(20'000)), std::future_status::ready);
  EXPECT_EQ(call.get(), ErrClosed);
}

TEST(ClientTest, TimedOutCallsLateReplyIsDropped) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();

  StringValue reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Call("svc", "M", text("late"), &reply, nullptr, milliseconds(50)), ErrTimeout);
  // The call must not give up early either.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  // The request was sent although its call has ended; its Seq is needed to forge the late answer.
  MessagePtr timed_out = readFrame(*conn);

  auto next = std::async(std::launch::async, [&] {
    return client->Call("svc", "M", text("next"), &reply, nullptr, milliseconds(10'000));
  });
  MessagePtr request = readFrame(*conn);
  // The late answer goes first, so a client that gave the next reply to whoever is waiting would
  // return "late answer" to the second call.
  answer(*conn, *timed_out, "late answer");
  answer(*conn, *request, "next answer");
  EXPECT_TRUE(next.get().ok());
  EXPECT_EQ(reply.value(), "next answer");
}

// Reads like the blocking stream reader: the bytes, then a clean end.
class BytesReader : public Reader {
 public:
  // Holds a view and no copy: the bytes must outlive the reader.
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    if (bytes_.empty()) return ErrEOF;
    size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    // Moving the view forward makes the next read continue where this one ended; once it is empty
    // every read gives ErrEOF.
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

TEST(ClientTest, ServerEndingTheStreamMidCallFailsPendingCallsWithTheReadersText) {
  // The s suffix makes a std::string of the full length. Built from a plain character pointer, it
  // would stop at the first zero byte.
  const std::string frame_start = "\xAC\xDF\0\0\0\0\0\x30\0\0\0\x04\x0A\x01"s;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"clean close", ""},
      {"inside the prefix", "\xAC\xDF"},
      {"after the prefix", "\xAC\xDF\0\0"s},
      {"not a frame", "GET / HTTP/1.1\r\n"},
      {"bad protocol type", "\xAC\xDF\x01\0"s},
      {"inside a frame", frame_start},
      {"a header that does not decode", "\xAC\xDF\0\0\0\0\0\x0E\0\0\0\x02\xFF\xFF"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text comes from running the blocking decoder over the same bytes, so the client
    // is held to the same wording and the test repeats no message.
    base::Error read = GetProtocol()->DecodeMessage(*std::make_unique<BytesReader>(c.bytes)).error;
    ASSERT_TRUE(read);
    const std::string expected =
        read.Is(ErrEOF) ? ErrClosed.text() : "tarvel.client: connection lost: " + read.text();

    RawPeer peer;
    auto client = dial(peer.Addr());
    TransporterPtr conn = peer.Accept();
    StringValue reply;
    auto waiting = std::async(std::launch::async, [&] {
      return client->Call("svc", "M", text("x"), &reply, nullptr, milliseconds(10'000));
    });
    // Makes sure the call is pending. It also empties the peer's receive buffer: closing a socket
    // with unread data can send a reset in place of a clean end, and the error would differ.
    readFrame(*conn);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn->Write(c.bytes).ok());
    }
    conn->Close();
    conn.reset();
    base::Error err = waiting.get();
    EXPECT_EQ(err.text(), expected);
    // Later calls fail the same way without waiting.
    EXPECT_EQ(client->Call("svc", "M", text("x"), &reply).text(), expected);
  }
}

TEST(ClientTest, ResetConnectionIsLostWithTheReadError) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();
  auto waiting = std::async(std::launch::async, [&] { return client->Echo(milliseconds(10'000)); });
  readFrame(*conn);
  // The descriptor is taken out of the transporter so that the test can set its options and close
  // it itself.
  const int fd = conn->ReleaseFd();
  // Lingering switched on with zero seconds makes close send a reset and not the normal end of
  // stream.
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  EXPECT_EQ(waiting.get().text(),
            "tarvel.client: connection lost: failed to read tcp message prefix: read tcp " +
                client->LocalAddr() + "->" + peer.Addr() + ": connection reset by peer");
}

TEST(ClientTest, CloseRacingWithCallsFailsThemWithErrClosed) {
  EchoPeer peer;
  auto client = dial(peer.Addr());
  std::atomic<bool> unexpected{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (;;) {
        StringValue reply;
        base::Error err =
            client->Call("svc", "M", text("x"), &reply, nullptr, milliseconds(20'000));
        // ErrClosed is the only way out of the loop. Another error is noted and the caller goes
        // on, so the threads still end once the client is closed.
        if (err == ErrClosed) return;
        if (err) unexpected = true;
        ++answered;
      }
    });
  }
  // Closing waits for more than 100 finished calls, so that it falls among calls under way and not
  // before the first one.
  ASSERT_TRUE(base::Eventually([&] { return answered.load() > 100; }));
  // Two threads close at once, since Close may be called repeatedly and from different threads.
  std::thread closers[2] = {std::thread([&] { client->Close(); }),
                            std::thread([&] { client->Close(); })};
  for (std::thread& closer : closers) closer.join();
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(unexpected.load());
  EXPECT_EQ(client->Echo(), ErrClosed);
  EXPECT_EQ(client->Send(GetMessage()), ErrClosed);
}

TEST(ClientTest, DestructorCompletesEveryCallbackBeforeItReturns) {
  RawPeer peer;
  constexpr int kCalls = 50;
  std::atomic<int> closed{0};
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();
  for (int i = 0; i < kCalls; ++i) {
    // The peer never answers, so closing is the only thing that can end these 50 calls.
    client->Go(GetMessage(), [&](base::Result<MessagePtr> reply) {
      if (reply.error == ErrClosed) ++closed;
    });
  }
  client.reset();
  // Read straight after the reset, with no waiting: a callback still to come would leave the count
  // short. The callbacks also write to a local of this test, which must not be gone by then.
  EXPECT_EQ(closed.load(), kCalls);
}

TEST(ClientTest, LargeRepliesArriveWhole) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();
  // Larger than the read buffer and than what one read takes; a small reply follows in the same
  // write, so it starts inside the large one's last read.
  std::string large(9 << 20, '\0');
  // The letters repeat every 26 bytes, so a lost or shifted piece changes the content and not just
  // the length. The third reply starts at index 1, with 'b', and thus differs from the first
  // throughout.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  std::vector<std::future<base::Result<MessagePtr>>> calls;
  std::vector<MessagePtr> requests;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(
        std::launch::async, [&] { return client->RoundTrip(GetMessage(), milliseconds(20'000)); }));
    // Reading each request before the next call starts keeps the requests in the order of the
    // calls.
    requests.push_back(readFrame(*conn));
  }
  std::string replies = replyFrame(*requests[0], large) + replyFrame(*requests[1], "small") +
                        replyFrame(*requests[2], large.substr(1));
  ASSERT_TRUE(conn->Write(replies).ok());
  std::vector<std::string> bodies;
  for (auto& call : calls) {
    base::Result<MessagePtr> reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.error.text();
    bodies.push_back(reply.value->Data);
  }
  // Compared without regard to order: this checks that the bodies are whole, not which call
  // received which.
  std::multiset<std::string> got(bodies.begin(), bodies.end());
  EXPECT_EQ(got, (std::multiset<std::string>{large, "small", large.substr(1)}));
}

TEST(ClientTest, WritesQueueWhileTheServerReadsSlowly) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  EchoPeer peer([released] { released.wait(); });
  constexpr int kThreads = 4, kCallsEach = 16;
  // 4 threads with 16 calls of 256 KiB make 16 MiB of bodies, as much as the default
  // max_queued_bytes, and the headers come on top. It fits because the socket buffers take a part;
  // larger numbers here need a higher limit in the options.
  const size_t kBody = 256 << 10;
  std::atomic<int> done{0}, intact{0};
  auto client = dial(peer.Addr());
  // Far more than the socket buffers hold, from several threads at once: the frames queue, and
  // the peer decoding every one of them intact shows none was interleaved with another.
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        MessagePtr request = GetMessage();
        // A fill value of its own for every call: thread 2, call 5 uses 'A' + 37. A frame mixed
        // with another would no longer match what was sent.
        request->Data.assign(kBody, static_cast<char>('A' + t * kCallsEach + i));
        // Copied first, because the request is moved into Go.
        const std::string sent = request->Data;
        client->Go(std::move(request), [&, sent](base::Result<MessagePtr> reply) {
          if (reply.ok() && reply.value->Data == sent) ++intact;
          if (reply.ok()) PutMessage(std::move(reply.value));
          ++done;
        });
      }
    });
  }
  // Go never waits for the socket, so every call is out before the peer reads a byte.
  for (std::thread& sender : senders) sender.join();
  // This also shows that no call was refused: a full queue would have completed its callback at
  // once on the sending thread.
  EXPECT_EQ(done.load(), 0);
  go.set_value();
  ASSERT_TRUE(
      base::Eventually([&] { return done.load() == kThreads * kCallsEach; }, milliseconds(30'000)));
  EXPECT_EQ(intact.load(), kThreads * kCallsEach);
}

TEST(ClientTest, GoCallbacksRunOnTheLoopAndMayStartCalls) {
  EchoPeer peer;
  constexpr int kChain = 100;
  std::promise<int> finished;
  std::promise<void> closed;
  std::atomic<int> on_test_thread{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  std::unique_ptr<Client> client = dial(peer.Addr());
  // The callback starts the next call through `start` itself, which is why that is a std::function
  // captured by reference. From 100 down to 0 this makes 101 calls, one after the other.
  std::function<void(int)> start = [&](int left) {
    client->Go(GetMessage(), [&, left](base::Result<MessagePtr> reply) {
      // A callback on the test's thread would mean that Go completed the call itself, as it does
      // when a send fails.
      if (std::this_thread::get_id() == test_thread) ++on_test_thread;
      if (!reply.ok()) {
        finished.set_value(-1);
        return;
      }
      PutMessage(std::move(reply.value));
      if (left > 0) {
        start(left - 1);
      } else {
        finished.set_value(kChain);
      }
    });
  };
  start(kChain);
  // Everything the callbacks capture by reference stays alive because the test waits here for the
  // end of the chain.
  EXPECT_EQ(finished.get_future().get(), kChain);
  EXPECT_EQ(on_test_thread.load(), 0);

  // A callback may close its own client.
  client->Go(GetMessage(), [&](base::Result<MessagePtr> reply) {
    if (reply.ok()) PutMessage(std::move(reply.value));
    client->Close();
    // Set after Close has returned on the loop thread, so the Echo below is certain to find the
    // client closed.
    closed.set_value();
  });
  closed.get_future().wait();
  EXPECT_EQ(client->Echo(), ErrClosed);
}

TEST(ClientTest, ConnectionFailuresAreToldApartAndReportedOnce) {
  RawPeer peer;
  auto client = Client::Dial(peer.Addr());
  ASSERT_TRUE(client.ok());
  TransporterPtr conn = peer.Accept();
  std::promise<base::Error> broken;
  // A second run of the callback would set the promise twice, which throws, so a repeated report
  // would not go unnoticed.
  client.value->OnBroken([&](const base::Error& reason) { broken.set_value(reason); });

  StringValue arg, reply;
  base::Error timed_out = client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(20));
  EXPECT_EQ(timed_out, ErrTimeout);
  EXPECT_FALSE(client.value->IsConnectionError(timed_out));
  // Takes the timed-out request off the stream; otherwise the next readFrame would return it in
  // place of the second call's.
  readFrame(*conn);
  auto error_reply = std::async(std::launch::async, [&] {
    return client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(10'000));
  });
  MessagePtr request = readFrame(*conn);
  MessagePtr answer = CloneMessage(*request);
  answer->SetType(TypeReply);
  answer->SetStatus(StatusError);
  // The server's error carries exactly the text of ErrClosed: IsConnectionError must still tell it
  // from a real close, which it could not do by comparing texts.
  answer->SetError(ErrClosed.text());
  std::string frame;
  ASSERT_TRUE(GetProtocol()->EncodeMessage(*answer, frame).ok());
  ASSERT_TRUE(conn->Write(frame).ok());
  base::Error replied = error_reply.get();
  EXPECT_EQ(replied.text(), ErrClosed.text());
  EXPECT_FALSE(client.value->IsConnectionError(replied));

  conn->Close();
  base::Error reason = broken.get_future().get();
  EXPECT_EQ(reason, ErrClosed);
  base::Error after = client.value->Call("svc", "M", arg, &reply);
  EXPECT_TRUE(client.value->IsConnectionError(after));
  // Set once the connection has failed, the callback runs at once.
  base::Error late;
  client.value->OnBroken([&](const base::Error& r) { late = r; });
  EXPECT_EQ(late, ErrClosed);
}

TEST(ClientTest, AWriteToAResetConnectionIsTheConnectionsFailure) {
  RawPeer peer;
  auto client = dial(peer.Addr());
  TransporterPtr conn = peer.Accept();
  std::promise<base::Error> broken;
  client->OnBroken([&](const base::Error& reason) { broken.set_value(reason); });
  const int fd = conn->ReleaseFd();
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  // The write fails unless the loop has seen the peer go first, as a reset or as the end of
  // the stream; either way the connection is broken, with one reason for every call.
  base::Error sent = client->Send(GetMessage());
  ASSERT_TRUE(sent);
  EXPECT_THAT(sent.text(),
              ::testing::AnyOf(::testing::StartsWith("tarvel.client: connection lost: "),
                               ::testing::Eq(ErrClosed.text())));
  EXPECT_TRUE(client->IsConnectionError(sent));
  // The callback and the failed send report the same error, and so does the later call, whichever
  // way the loss was noticed first.
  EXPECT_EQ(broken.get_future().get(), sent);
  StringValue reply;
  EXPECT_EQ(client->Call("svc", "M", text("x"), &reply), sent);
}

runtime::Async<std::string> callTwiceOnLoop(Client& client, runtime::EventLoop& home) {
  // Named locals, since the call keeps referring to its argument until the co_await returns.
  const StringValue first_arg = text("one");
  const StringValue second_arg = text("two");
  StringValue first, second;
  base::Error first_err = co_await client.CallOnLoop("svc", "M", first_arg, &first);
  // Checked after each resumption: the reply arrives on the connection's loop, and the coroutine
  // must not continue there.
  const bool home_after_first = home.InLoopThread();
  base::Error second_err = co_await client.CallOnLoop("svc", "M", second_arg, &second);
  // An error's text would become part of the string, so the single comparison in the test covers
  // both errors, both replies and the thread.
  co_return first_err.text() + first.value() + second_err.text() + second.value() +
      (home_after_first && home.InLoopThread() ? " at home" : " elsewhere");
}

// A coroutine on a loop of its own calls through a connection served by a shared loop; it
// resumes on its own loop after each reply.
TEST(ClientTest, ACoroutineCallerAwaitsItsReplies) {
  EchoPeer peer;
  auto client = dial(peer.Addr());
  auto home = runtime::EventLoop::Start("coro-caller");
  ASSERT_TRUE(home.ok());
  std::promise<std::string> done;
  runtime::Spawn(*home.value, callTwiceOnLoop(*client, *home.value),
                 [&](std::string got) { done.set_value(std::move(got)); });
  EXPECT_EQ(done.get_future().get(), "onetwo at home");
}

TEST(ClientTest, DialFailure) {
  std::string addr;
  {
    // The listener is gone at the end of this block, which leaves a port that was valid a moment
    // ago and on which nothing listens, so the connect is refused at once.
    RawPeer closed;
    addr = closed.Addr();
  }
  auto client = Client::Dial(addr);
  EXPECT_THAT(client.error.text(), ::testing::HasSubstr("connection refused"));
}

}  // namespace
}  // namespace tarvel::client
