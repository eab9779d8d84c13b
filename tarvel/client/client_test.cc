#include "tarvel/client/client.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tarvel/transport/socket/server_socket.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

// A peer on 127.0.0.1 that accepts one connection and hands it to the test.
class RawPeer {
 public:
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

MessagePtr readFrame(Transporter& conn) {
  base::Result<MessagePtr> message = GetProtocol()->DecodeMessage(conn);
  EXPECT_TRUE(message.ok()) << message.error.text();
  return std::move(message.value);
}

void answer(Transporter& conn, const Message& request, std::string_view value) {
  MessagePtr reply = CloneMessage(request);
  reply->SetType(TypeReply);
  StringValue body;
  body.set_value(std::string(value));
  reply->Data = body.SerializeAsString();
  std::string frame;
  ASSERT_TRUE(GetProtocol()->EncodeMessage(*reply, frame).ok());
  ASSERT_TRUE(conn.Write(frame).ok());
}

TEST(ClientTest, RepliesAreMatchedBySeq) {
  RawPeer peer;
  auto client = Client::Dial(peer.Addr());
  ASSERT_TRUE(client.ok());
  TransporterPtr conn = peer.Accept();

  StringValue arg, first, second;
  auto call_first = std::async(std::launch::async, [&] {
    arg.set_value("1");
    return client.value->Call("svc", "M", arg, &first);
  });
  MessagePtr request_first = readFrame(*conn);
  auto call_second = std::async(std::launch::async, [&] {
    StringValue other;
    return client.value->Call("svc", "M", other, &second);
  });
  MessagePtr request_second = readFrame(*conn);
  EXPECT_NE(request_first->GetSeq(), request_second->GetSeq());

  // Answered in the opposite order.
  answer(*conn, *request_second, "for second");
  answer(*conn, *request_first, "for first");
  EXPECT_TRUE(call_first.get().ok());
  EXPECT_TRUE(call_second.get().ok());
  EXPECT_EQ(first.value(), "for first");
  EXPECT_EQ(second.value(), "for second");
}

TEST(ClientTest, TimeLimitAndLostConnection) {
  RawPeer peer;
  auto client = Client::Dial(peer.Addr());
  ASSERT_TRUE(client.ok());
  TransporterPtr conn = peer.Accept();

  StringValue arg, reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(50)), ErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));

  auto waiting = std::async(std::launch::async, [&] {
    return client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(10'000));
  });
  readFrame(*conn);  // the timed-out call's frame
  readFrame(*conn);
  conn->Close();
  conn.reset();
  EXPECT_EQ(waiting.get(), ErrClosed);
  EXPECT_EQ(client.value->Call("svc", "M", arg, &reply), ErrClosed);
}

TEST(ClientTest, ConnectionFailuresAreToldApartAndReportedOnce) {
  RawPeer peer;
  auto client = Client::Dial(peer.Addr());
  ASSERT_TRUE(client.ok());
  TransporterPtr conn = peer.Accept();
  std::promise<base::Error> broken;
  client.value->OnBroken([&](const base::Error& reason) { broken.set_value(reason); });

  StringValue arg, reply;
  base::Error timed_out = client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(20));
  EXPECT_EQ(timed_out, ErrTimeout);
  EXPECT_FALSE(client.value->IsConnectionError(timed_out));
  readFrame(*conn);
  auto error_reply = std::async(std::launch::async, [&] {
    return client.value->Call("svc", "M", arg, &reply, nullptr, milliseconds(10'000));
  });
  MessagePtr request = readFrame(*conn);
  MessagePtr answer = CloneMessage(*request);
  answer->SetType(TypeReply);
  answer->SetStatus(StatusError);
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

TEST(ClientTest, DialFailure) {
  std::string addr;
  {
    RawPeer closed;
    addr = closed.Addr();
  }
  auto client = Client::Dial(addr);
  EXPECT_THAT(client.error.text(), ::testing::HasSubstr("connection refused"));
}

}  // namespace
}  // namespace tarvel::client
