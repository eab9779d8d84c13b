#include "tarvel/server/server.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "base/eventually.h"
#include "base/gate.h"
#include "base/thread_count.h"
#include "tarvel/client/client.h"
#include "tarvel/errors.h"
#include "tarvel/protocol.h"
#include "tarvel/registry.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/runtime/worker_pool.h"
#include "tarvel/server/connection.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/transport/socket/socket.h"
#include "tarvel/util/local_ipv4.h"
#include "tarvel/util/test_netns.h"

namespace tarvel {
namespace {

using google::protobuf::Empty;
using google::protobuf::StringValue;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using base::Gate;

// The service called over the network in these tests. Its methods are const and keep nothing
// between calls except the state of the two gates, so they may run at the same time on several
// workers.
class TestService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    reply->set_value(arg.value());
    return {};
  }
  // Returns the error without touching the reply, so the text the client sees can only come from
  // the error.
  base::Error Fail(const Context&, const StringValue& arg, StringValue*) const {
    return base::Error::New("failed: " + arg.value());
  }
  // An Empty message encodes to zero bytes, so a successful call can still have a reply without a
  // body.
  base::Error Nothing(const Context&, const StringValue&, Empty*) const { return {}; }
  // The value of the metadata key named by the argument, as the call context carries it.
  base::Error Meta(const Context& ctx, const StringValue& arg, StringValue* reply) const {
    // A null pointer means that the call had no metadata at all, which is reported as an error.
    // Metadata that merely lacks the key gives "<missing>" in a normal reply, so a test can tell
    // the two cases apart.
    const MetaData* metadata = GetMetaData(ctx);
    if (metadata == nullptr) return base::Error::New("no metadata");
    auto it = metadata->find(arg.value());
    reply->set_value(it == metadata->end() ? "<missing>" : it->second);
    return {};
  }
  // Holds its worker until the test lets it go. Opening `entered` first tells the test that the
  // method is really running, not just sent. A test that calls it has to open `release` before its
  // RunningServer is destroyed, because Close waits for calls in flight.
  base::Error Slow(const Context&, const StringValue& arg, StringValue* reply) const {
    entered->Open();
    release->Wait();
    reply->set_value(arg.value());
    return {};
  }
  base::Error Throw(const Context&, const StringValue& arg, StringValue*) const {
    throw std::runtime_error("thrown: " + arg.value());
  }
  // The bytes 0xff and 0xfe never occur in valid UTF-8, which a protobuf string field has to hold.
  // The method itself succeeds, and the failure arises only when its reply is encoded.
  base::Error BadText(const Context&, const StringValue&, StringValue* reply) const {
    reply->set_value("\xff\xfe");
    return {};
  }

  std::shared_ptr<Gate> entered = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
};

// The strings are the method names a request has to carry, matched with their case: "Echo" is
// found and "echo" is not.
Receiver testReceiver(std::shared_ptr<const TestService> service) {
  return MakeReceiver(std::move(service), {
                                              {"Echo", &TestService::Echo},
                                              {"Fail", &TestService::Fail},
                                              {"Nothing", &TestService::Nothing},
                                              {"Meta", &TestService::Meta},
                                              {"Slow", &TestService::Slow},
                                              {"Throw", &TestService::Throw},
                                              {"BadText", &TestService::BadText},
                                          });
}

// A registry that records what it is told and can be made to refuse.
class RecordingRegistry : public Registry {
 public:
  // Records the address before returning the prepared error, so a failing call leaves a trace too.
  // A default-constructed error means success.
  base::Error Deregister(const ServiceInfo& info) override {
    deregistered.push_back(info.Addr);
    return deregister_error;
  }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  base::Error Register(const ServiceInfo& info) override {
    registered.push_back(info.Name + "@" + info.Addr);
    return register_error;
  }
  void Stop() override {}

  // These vectors have no lock, so a test reads them only once the server has got past the
  // registry call that fills them. SlowRegistry below adds a mutex.
  std::vector<std::string> registered;
  std::vector<std::string> deregistered;
  base::Error register_error;
  base::Error deregister_error;
};

// Installs a registry for the life of a test and puts the earlier one back.
class ScopedRegistry {
 public:
  // The earlier registry is saved in the initializer list, before the body replaces it. Declare
  // this object before the RunningServer: it is then destroyed after it, and the Close in that
  // destructor still deregisters from the test's registry.
  explicit ScopedRegistry(std::shared_ptr<Registry> registry) : saved_(GetRegistry()) {
    RegisterRegistry(std::move(registry));
  }
  ~ScopedRegistry() { RegisterRegistry(saved_); }

 private:
  std::shared_ptr<Registry> saved_;
};

// A server serving the test service on its own thread.
class RunningServer {
 public:
  // Returns once the server listens, so that Dial can be used right away. Port 0 lets the system
  // pick a free port, and `addr` then holds the real one.
  explicit RunningServer(std::string address = "127.0.0.1:0", std::string name = "svc",
                         ServerOption option = {})
      : service(std::make_shared<TestService>()) {
    base::Result<ServerPtr> made = NewServer(std::move(name), std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server = made.value;
    EXPECT_TRUE(server->Register(testReceiver(service), {}).ok());
    // Serve occupies its thread until the server closes, so it runs in a task of its own. The task
    // uses `this`, which is why the destructor waits for it.
    serving =
        std::async(std::launch::async, [this, address] { return server->Serve("tcp", address); });
    // Polls for about two seconds at most. A Serve that has already returned will never set an
    // address, so the wait on its future doubles as the sleep and as an early way out.
    for (int i = 0; i < 2000 && server->ListenAddr().empty(); ++i) {
      if (serving.wait_for(milliseconds(1)) == std::future_status::ready) break;
    }
    addr = server->ListenAddr();
  }
  // Close makes Serve return, and waiting for that keeps the members alive while the task uses
  // them. A test may have closed the server already, since a second Close returns at once. It may
  // also have taken the result of `serving`, which leaves the future without a state to wait on.
  ~RunningServer() {
    server->Close();
    if (serving.valid()) serving.wait();
  }

  std::unique_ptr<client::Client> Dial() {
    base::Result<std::unique_ptr<client::Client>> client = client::Client::Dial(addr);
    EXPECT_TRUE(client.ok()) << client.error.text();
    return std::move(client.value);
  }

  std::shared_ptr<TestService> service;
  ServerPtr server;
  std::future<base::Error> serving;
  std::string addr;
};

// Builds the request by hand rather than through Client::Call, so that a test can add metadata or
// spoil the body. An empty value encodes to no bytes at all, so Data is then empty.
MessagePtr callMessage(std::string_view service, std::string_view method,
                       std::string_view value = "") {
  MessagePtr message = GetMessage();
  message->SetService(service);
  message->SetMethod(method);
  StringValue arg;
  arg.set_value(std::string(value));
  message->Data = arg.SerializeAsString();
  return message;
}

// An empty body parses as an empty string, so this cannot tell an error reply from an empty value.
// Callers that care check the status or the error text as well.
std::string replyValue(const Message& reply) {
  StringValue value;
  EXPECT_TRUE(value.ParseFromString(reply.Data));
  return value.value();
}

TEST(ServerTest, CallsAndTheirReplies) {
  RunningServer running;
  auto client = running.Dial();

  base::Result<MessagePtr> reply = client->RoundTrip(callMessage("svc", "Echo", "hello"));
  ASSERT_TRUE(reply.ok()) << reply.error.text();
  EXPECT_EQ(reply.value->GetType(), TypeReply);
  EXPECT_EQ(reply.value->GetStatus(), StatusOK);
  EXPECT_EQ(reply.value->GetService(), "svc");
  EXPECT_EQ(reply.value->GetMethod(), "Echo");
  EXPECT_EQ(replyValue(*reply.value), "hello");

  reply = client->RoundTrip(callMessage("svc", "Nothing", "x"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->GetStatus(), StatusOK);
  EXPECT_EQ(reply.value->Data, "");

  StringValue arg, out;
  arg.set_value("boom");
  // Call turns an error reply into an error with the same text. The Echo after it shows that the
  // connection stays usable after a failed call.
  EXPECT_EQ(client->Call("svc", "Fail", arg, &out).text(), "failed: boom");
  EXPECT_TRUE(client->Call("svc", "Echo", arg, &out).ok());
  EXPECT_EQ(out.value(), "boom");
}

TEST(ServerTest, ErrorReplies) {
  RunningServer running;
  auto client = running.Dial();
  LogCapture capture;

  struct Case {
    const char* name;
    MessagePtr request;
    // Empty when the exact text is not fixed; the reply must then still carry some error text.
    std::string error;
  };
  MessagePtr undecodable = callMessage("svc", "Echo");
  // The first byte opens field 1 as a length-delimited value and the second promises five bytes,
  // but only two follow. The literal is split because "a" and "b" are hex digits and would
  // otherwise be read as part of the \x05 escape.
  undecodable->Data =
      "\x0a\x05"
      "ab";  // a length running past the body
  // A frame of this type names no method; the server answers with the error text that the frame
  // itself carries.
  MessagePtr error_echo = GetMessage();
  error_echo->SetType(TypeErrorEcho);
  error_echo->SetError("x");
  Case cases[] = {
      {"unknown service", callMessage("nosvc", "Echo"), "can not find service: nosvc"},
      {"unknown method", callMessage("svc", "Missing"), "can not find method: Missing"},
      {"names are case-sensitive", callMessage("svc", "echo"), "can not find method: echo"},
      {"undecodable argument", std::move(undecodable), "can not decode request"},
      {"method error", callMessage("svc", "Fail", "why"), "failed: why"},
      {"reply not encodable", callMessage("svc", "BadText"), ""},
      {"error echo", std::move(error_echo), "x"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<MessagePtr> reply = client->RoundTrip(std::move(c.request));
    ASSERT_TRUE(reply.ok()) << reply.error.text();
    EXPECT_EQ(reply.value->GetType(), TypeReply);
    EXPECT_EQ(reply.value->GetStatus(), StatusError);
    EXPECT_EQ(reply.value->Data, "");
    if (c.error.empty()) {
      EXPECT_THAT(reply.value->GetError(), Not(""));
    } else {
      EXPECT_EQ(reply.value->GetError(), c.error);
      // The capture covers all cases, but their texts differ and the newline ends the match, so a
      // line can only satisfy the case that caused it.
      EXPECT_THAT(capture.Text(),
                  HasSubstr("[ERROR] tarvel.server.writeErrorResponse: server.requestHandle: " +
                            c.error + "\n"));
    }
  }
}

TEST(ServerTest, EchoFrameIsAnsweredWithItsOwnHeader) {
  RunningServer running;
  auto client = running.Dial();
  MessagePtr echo = GetMessage();
  echo->SetType(TypeEcho);
  // No service of this name is registered, so the answer shows that echo frames are not looked up
  // in the service table. Header fields and metadata come back while the body is dropped.
  echo->SetService("any");
  echo->SetMethod("thing");
  echo->SetMeta("k", "v");
  echo->Data = "ignored body";
  base::Result<MessagePtr> reply = client->RoundTrip(std::move(echo));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->GetType(), TypeEcho);
  EXPECT_EQ(reply.value->GetService(), "any");
  EXPECT_EQ(reply.value->GetMethod(), "thing");
  EXPECT_EQ(reply.value->GetMeta("k"), "v");
  EXPECT_EQ(reply.value->Data, "");
  EXPECT_TRUE(client->Echo().ok());
}

TEST(ServerTest, MetadataReachesTheMethodAndTheReply) {
  RunningServer running;
  auto client = running.Dial();
  MessagePtr call = callMessage("svc", "Meta", "user");
  call->SetMeta("user", "alice");
  base::Result<MessagePtr> reply = client->RoundTrip(std::move(call));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(replyValue(*reply.value), "alice");
  // The request's metadata comes back in the reply, although the method sets only the value.
  EXPECT_EQ(reply.value->GetMeta("user"), "alice");

  // Without metadata the context carries none. (RoundTrip would send its time limit.)
  std::promise<base::Result<MessagePtr>> bare;
  client->Go(callMessage("svc", "Meta", "user"),
             [&bare](base::Result<MessagePtr> answer) { bare.set_value(std::move(answer)); });
  reply = bare.get_future().get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->GetError(), "no metadata");
}

TEST(ServerTest, IgnoreReplyKeyGetsNoFrameUnlessTheMethodIsMissing) {
  RunningServer running;
  auto client = running.Dial();
  for (const char* method : {"Echo", "Fail"}) {
    MessagePtr call = callMessage("svc", method);
    // The value is empty here and "1" further down: the presence of the key is what counts.
    call->SetMeta("tarvel_ignore_reply", "");
    // The missing reply can only be seen as a timeout, so each of the two methods costs the full
    // 200 ms. Fail is included because its error is held back just like a normal result.
    EXPECT_EQ(client->RoundTrip(std::move(call), milliseconds(200)).error, client::ErrTimeout)
        << method;
  }
  // A call that reaches no method is answered in spite of the key, so the caller learns about the
  // wrong name.
  MessagePtr missing = callMessage("svc", "Missing");
  missing->SetMeta("tarvel_ignore_reply", "1");
  base::Result<MessagePtr> reply = client->RoundTrip(std::move(missing));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->GetError(), "can not find method: Missing");
}

TEST(ServerTest, SlowCallDoesNotDelayTheNextOne) {
  RunningServer running;
  auto client = running.Dial();
  std::vector<std::string> finished;
  std::mutex mutex;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(what));
  };
  std::promise<void> both;
  std::atomic<int> left{2};
  auto done = [&](std::string name) {
    return [&, name](base::Result<MessagePtr> reply) {
      EXPECT_TRUE(reply.ok());
      record(name);
      if (--left == 0) both.set_value();
    };
  };
  client->Go(callMessage("svc", "Slow", "first"), done("first"));
  running.service->entered->Wait();
  client->Go(callMessage("svc", "Echo", "second"), done("second"));
  // The second reply arrives while the first call is still held.
  (void)base::Eventually([&] {
    std::lock_guard lock(mutex);
    return !finished.empty();
  });
  running.service->release->Open();
  both.get_future().wait();
  EXPECT_THAT(finished, ElementsAre("second", "first"));
}

TEST(ServerTest, ThrowingMethodGetsAnErrorReplyAndTheServerGoesOn) {
  RunningServer running;
  auto client = running.Dial();
  LogCapture capture;
  StringValue arg, out;
  arg.set_value("oops");
  // The exception's own text becomes the error the client gets, while the log line also names the
  // service and the method.
  EXPECT_EQ(client->Call("svc", "Throw", arg, &out).text(), "thrown: oops");
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR] tarvel.server.requestHandle: method svc.Throw "
                                        "threw: thrown: oops\n"));
  EXPECT_TRUE(client->Call("svc", "Echo", arg, &out).ok());
  // Close does not wait for a call that threw.
  EXPECT_TRUE(running.server->Close().ok());
}

TEST(ServerTest, ManyConcurrentCallsOnOneConnection) {
  RunningServer running;
  auto client = running.Dial();
  constexpr int kCalls = 200;
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::atomic<int> left{kCalls};
  for (int i = 0; i < kCalls; ++i) {
    std::string value = std::to_string(i);
    client->Go(callMessage("svc", "Echo", value), [&, value](base::Result<MessagePtr> reply) {
      // Every call sends its own number, so a reply handed to the wrong callback is not counted.
      // `ok` is raised before `left` is lowered, so the last callback to finish leaves the full
      // count for the test to read.
      if (reply.ok() && replyValue(*reply.value) == value) ++ok;
      if (--left == 0) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(ok.load(), kCalls);
}

TEST(ServerTest, NoThreadPerCallOnceWarm) {
  RunningServer running;
  auto client = running.Dial();
  StringValue arg, out;
  runtime::WorkerPool& pool = runtime::SharedWorkerPool();
  ASSERT_TRUE(client->Call("svc", "Echo", arg, &out).ok());
  size_t warm = pool.ThreadsStarted();
  for (int i = 0; i < 100; ++i) {
    // Each call finds the worker of the one before back at rest; the loop reads the
    // connection.
    ASSERT_TRUE(base::Eventually([&] { return pool.IdleWorkers() == pool.Workers(); }));
    ASSERT_TRUE(client->Call("svc", "Echo", arg, &out).ok());
  }
  EXPECT_EQ(pool.ThreadsStarted(), warm);
}

TEST(ServerTest, BadInputDropsOnlyThatConnection) {
  RunningServer running;
  auto healthy = running.Dial();
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;  // empty: nothing is logged
  };
  const Case kCases[] = {
      {"http request line", "GET / HTTP/1.1\r\n\r\n",
       "tarvel.server.serveTransport: failed to read request: protocol invalid, 4, 71, 69"},
      {"wrong protocol type", std::string("\xac\xdf\x01\x00", 4),
       "tarvel.server.serveTransport: failed to read request: protocol type invalid"},
      {"impossible length", std::string("\xac\xdf\x00\x00\x00\x00\x00\x04", 8),
       "tarvel.server.serveTransport: failed to read request: message length invalid"},
      {"closed inside the prefix", std::string("\xac\xdf", 2),
       "tarvel.server.serveTransport: failed to read request: failed to read tcp message prefix: "
       "unexpected EOF"},
      {"closed inside the frame", std::string("\xac\xdf\x00\x00\x00\x00\x00\x20\x00", 9),
       "tarvel.server.serveTransport: failed to read request: "},
      {"closed between frames", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    socket::Socket raw;
    ASSERT_TRUE(raw.Dial("tcp", running.addr).ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(raw.Write(c.bytes).ok());
    }
    raw.Close();
    // The server drops that connection and goes on serving the others.
    StringValue arg, out;
    arg.set_value("still here");
    if (!c.logged.empty()) {
      (void)base::Eventually(
          [&] { return capture.Text().find(c.logged) != std::string::npos; }, milliseconds(500));
    }
    EXPECT_TRUE(healthy->Call("svc", "Echo", arg, &out).ok());
    EXPECT_EQ(out.value(), "still here");
    if (c.logged.empty()) {
      EXPECT_THAT(capture.Text(), Not(HasSubstr("serveTransport")));
    } else {
      EXPECT_THAT(capture.Text(), HasSubstr("[ERROR] " + c.logged));
    }
  }
}

TEST(ServerTest, ServeAddressRules) {
  base::Result<ServerPtr> server = NewServer("svc");
  ASSERT_TRUE(server.ok());
  // A missing port and a second colon are both refused before anything is served, so Serve can be
  // called on the test's own thread.
  EXPECT_EQ(server.value->Serve("tcp", "127.0.0.1").text(), "serve addr invalid");
  EXPECT_EQ(server.value->Serve("tcp", "127.0.0.1:1:2").text(), "serve addr invalid");
}

TEST(ServerTest, RefusingRegistryStopsServeBeforeListening) {
  auto registry = std::make_shared<RecordingRegistry>();
  registry->register_error = base::Error::New("nope");
  ScopedRegistry installed(registry);
  base::Result<ServerPtr> server = NewServer("svc");
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.value->Serve("tcp", "127.0.0.1:0").text(), "failed to register service: nope");
  EXPECT_EQ(server.value->ListenAddr(), "");
  // The attempt is recorded although it was refused. The port is still 0 because registration
  // comes before listening, when the real port is not yet known.
  EXPECT_THAT(registry->registered, ElementsAre("svc@127.0.0.1:0"));
}

TEST(ServerTest, CloseWaitsForTheCallInFlight) {
  auto registry = std::make_shared<RecordingRegistry>();
  ScopedRegistry installed(registry);
  RunningServer running;
  auto client = running.Dial();
  std::promise<base::Result<MessagePtr>> answered;
  // The callback captures the promise by reference, which stays valid because the test waits for
  // the answer before it returns.
  client->Go(callMessage("svc", "Slow", "late"),
             [&](base::Result<MessagePtr> reply) { answered.set_value(std::move(reply)); });
  running.service->entered->Wait();

  std::future<base::Error> closing =
      std::async(std::launch::async, [&] { return running.server->Close(); });
  // The call is held by its gate, so a Close that is still running after 100 ms is waiting for it.
  EXPECT_EQ(closing.wait_for(milliseconds(100)), std::future_status::timeout);
  running.service->release->Open();
  EXPECT_TRUE(closing.get().ok());
  std::future<base::Result<MessagePtr>> reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_EQ(replyValue(*reply.get().value), "late");
  // Taking the result leaves `serving` invalid, which the destructor of RunningServer checks for.
  EXPECT_EQ(running.serving.get(), ErrShutdown);
  EXPECT_TRUE(running.server->Close().ok());
  // Two calls to Close have been made by now, and only the first one deregistered.
  EXPECT_EQ(registry->deregistered.size(), 1u);
}

TEST(ServerTest, FailingDeregisterIsCloseError) {
  auto registry = std::make_shared<RecordingRegistry>();
  registry->deregister_error = base::Error::New("naming service down");
  ScopedRegistry installed(registry);
  RunningServer running;
  EXPECT_EQ(running.server->Close().text(), "naming service down");
  // Serving has ended in spite of the error, so a failed deregistration is reported without
  // keeping the server up.
  EXPECT_EQ(running.serving.get(), ErrShutdown);
}

// A serve that registered and then cannot listen withdraws the registration before it returns;
// a refused registration is not withdrawn.
TEST(ServerTest, FailedServeWithdrawsItsRegistration) {
  auto registry = std::make_shared<RecordingRegistry>();
  ScopedRegistry installed(registry);
  RunningServer taken;
  const std::string addr = taken.server->ListenAddr();
  base::Result<ServerPtr> second = NewServer("svc");
  ASSERT_TRUE(second.ok());
  const base::Error served = second.value->Serve("tcp", addr);
  EXPECT_TRUE(served);
  EXPECT_FALSE(served.Is(ErrShutdown));
  ASSERT_EQ(registry->registered.size(), 2u);
  EXPECT_EQ(registry->registered.back(), "svc@" + addr);
  EXPECT_EQ(registry->deregistered, std::vector<std::string>{addr});

  registry->register_error = base::Error::New("naming service down");
  base::Result<ServerPtr> third = NewServer("svc");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value->Serve("tcp", "127.0.0.1:0").text(),
            "failed to register service: naming service down");
  EXPECT_EQ(registry->deregistered.size(), 1u);
}

TEST(ServerTest, ClosedServerServesNothing) {
  base::Result<ServerPtr> server = NewServer("svc");
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(server.value->Close().ok());
  // Called on the test's own thread, which works only because Serve on a closed server returns at
  // once instead of waiting for connections.
  EXPECT_TRUE(server.value->Serve("tcp", "127.0.0.1:0").ok());
  EXPECT_EQ(server.value->ListenAddr(), "");
}

// Records the order in which the stages of its server pass it.
class RecordingFilter : public ServerFilter {
 public:
  RecordingFilter(std::string name, std::shared_ptr<std::vector<std::string>> trace)
      : name_(std::move(name)), trace_(std::move(trace)) {}

  // Each of the three Filter methods wraps `next` in a function that records its stage first and
  // then calls on. The outer filter therefore shows up in the trace before the inner one. The
  // functions capture `this`, so the filter has to live as long as they can be called.
  CloseFunc FilterClose(CloseFunc next) override {
    return [this, next] {
      record("close");
      return next();
    };
  }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const Context& ctx, Message& request, Message& reply, Transporter& tr) {
      record("request");
      next(ctx, request, reply, tr);
    };
  }
  ServeFunc FilterServe(ServeFunc next) override {
    return [this, next](std::string_view network, std::string_view address) {
      record("serve");
      return next(network, address);
    };
  }

 private:
  void record(const std::string& stage) {
    std::lock_guard lock(mutex_);
    trace_->push_back(name_ + "." + stage);
  }

  std::string name_;
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> trace_;
};

TEST(ServerTest, FirstFilterAddedIsOutermost) {
  auto trace = std::make_shared<std::vector<std::string>>();
  base::Result<ServerPtr> made = NewServer("svc");
  ASSERT_TRUE(made.ok());
  ServerPtr server = made.value;
  server->AddFilter(std::make_shared<RecordingFilter>("A", trace));
  server->AddFilter(std::make_shared<RecordingFilter>("B", trace));
  ASSERT_TRUE(server->Register(testReceiver(std::make_shared<TestService>()), {}).ok());
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  ASSERT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
  auto client = client::Client::Dial(server->ListenAddr());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.value->Echo().ok());
  EXPECT_TRUE(server->Close().ok());
  EXPECT_EQ(serving.get(), ErrShutdown);
  EXPECT_THAT(*trace,
              ElementsAre("A.serve", "B.serve", "A.request", "B.request", "A.close", "B.close"));
}

TEST(ServerTest, EmptyHostListensOnTheLocalAddressOnly) {
  if (!util::InPrivateNetns()) {
    EXPECT_EQ(util::RerunInPrivateNetns("10.1.2.3/24"), 0);
    return;
  }
  auto registry = std::make_shared<RecordingRegistry>();
  ScopedRegistry installed(registry);
  for (const char* host : {"", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    RunningServer running(std::string(host) + ":0");
    ASSERT_THAT(running.addr, ::testing::StartsWith("10.1.2.3:"));
    std::string port = running.addr.substr(running.addr.find(':') + 1);
    // The empty host has been replaced by the local address before registration, but the port is
    // still the 0 that was asked for. The registry serves both rounds of the loop, so the last
    // entry is the one of this server.
    EXPECT_EQ(registry->registered.back(), "svc@10.1.2.3:0");
    auto client = running.Dial();
    EXPECT_TRUE(client->Echo().ok());
    socket::Socket loopback;
    EXPECT_FALSE(loopback.Dial("tcp", "127.0.0.1:" + port).ok());
  }
}

// One event loop for the whole test program, for tests that need two connections on one loop.
// Never stopped: connections may still be finishing on it when the program ends.
runtime::LoopGroup* oneLoop() {
  static runtime::LoopGroup* const group = [] {
    auto made = runtime::LoopGroup::Start(1, "one-loop");
    EXPECT_TRUE(made.ok());
    // Gives up ownership, so no destructor stops the group when the program ends.
    return made.value.release();
  }();
  return group;
}

ServerOption onOneLoop() {
  ServerOption option;
  option.loops = oneLoop();
  return option;
}

TEST(ServerTest, BlockingCallDoesNotDelayEchoOnAnotherConnectionOfItsLoop) {
  RunningServer running("127.0.0.1:0", "svc", onOneLoop());
  auto slow_client = running.Dial();
  auto other = running.Dial();
  std::promise<base::Result<MessagePtr>> slow_reply;
  slow_client->Go(callMessage("svc", "Slow", "held"),
                  [&](base::Result<MessagePtr> reply) { slow_reply.set_value(std::move(reply)); });
  running.service->entered->Wait();
  // Both clients share the only loop, so this would not return while Slow is held if Slow ran on
  // the loop instead of a worker.
  EXPECT_TRUE(other->Echo().ok());
  StringValue arg, out;
  arg.set_value("quick");
  EXPECT_TRUE(other->Call("svc", "Echo", arg, &out).ok());
  running.service->release->Open();
  base::Result<MessagePtr> reply = slow_reply.get_future().get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(replyValue(*reply.value), "held");
}

TEST(ServerTest, LargeFrameWaitsForBudgetWhileSmallCallsGoOn) {
  ServerOption option = onOneLoop();
  // This is 1024 KiB. One frame of 700 KiB fits and leaves about 324 KiB, so a second one has to
  // wait until the first call ends and gives its bytes back.
  option.request_budget = 1 << 20;
  RunningServer running("127.0.0.1:0", "svc", option);
  const std::string big(700 << 10, 'b');

  // A large call that holds most of the budget while it runs.
  auto holder = running.Dial();
  std::promise<base::Result<MessagePtr>> held_reply;
  holder->Go(callMessage("svc", "Slow", big),
             [&](base::Result<MessagePtr> reply) { held_reply.set_value(std::move(reply)); });
  running.service->entered->Wait();

  // A second large frame does not fit: its connection is not read meanwhile.
  auto waiter = running.Dial();
  std::promise<base::Result<MessagePtr>> waited_reply;
  std::future<base::Result<MessagePtr>> waited = waited_reply.get_future();
  waiter->Go(callMessage("svc", "Echo", big),
             [&](base::Result<MessagePtr> reply) { waited_reply.set_value(std::move(reply)); });

  auto small = running.Dial();
  StringValue arg, out;
  arg.set_value("small");
  // These frames are far below 64 KiB, so they are served although a large frame is waiting on the
  // same loop.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(small->Call("svc", "Echo", arg, &out).ok());
    ASSERT_TRUE(small->Echo().ok());
  }
  EXPECT_EQ(waited.wait_for(milliseconds(100)), std::future_status::timeout);

  running.service->release->Open();
  base::Result<MessagePtr> first = held_reply.get_future().get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(replyValue(*first.value), big);
  // The end of the held call frees its budget, and the waiting connection is read again without
  // the client sending anything more.
  ASSERT_EQ(waited.wait_for(milliseconds(10'000)), std::future_status::ready);
  base::Result<MessagePtr> second = waited.get();
  ASSERT_TRUE(second.ok()) << second.error.text();
  EXPECT_EQ(replyValue(*second.value), big);
}

TEST(ServerTest, EveryCallIsAnsweredWhenThePoolCannotStartAThread) {
  std::atomic<bool> refuse{false};
  runtime::WorkerPoolOptions pool_options;
  // Stands in for the pool's way of starting threads, so the test can make a start fail at a
  // chosen moment.
  pool_options.start_thread = [&](std::function<void()> body) -> base::Error {
    if (refuse) return base::Error::New("failed to start thread: resource temporarily unavailable");
    std::thread(std::move(body)).detach();
    return {};
  };
  // Outlives the server's connections, whose last calls may still be leaving it.
  static runtime::WorkerPool* pool = nullptr;
  // Does nothing on the first run, when the pointer is null. When the test is repeated in one
  // process, it frees the pool of the run before.
  delete pool;
  pool = new runtime::WorkerPool(pool_options);
  ServerOption option;
  option.workers = pool;
  RunningServer running("127.0.0.1:0", "svc", option);
  auto client = running.Dial();
  StringValue arg, out;
  arg.set_value("no thread");

  // No worker at all: the call runs where it was read.
  refuse = true;
  ASSERT_TRUE(client->Call("svc", "Echo", arg, &out).ok());
  EXPECT_EQ(out.value(), "no thread");

  // The only worker is busy: the call waits for it.
  refuse = false;
  std::promise<base::Result<MessagePtr>> slow_reply;
  client->Go(callMessage("svc", "Slow", "first"),
             [&](base::Result<MessagePtr> reply) { slow_reply.set_value(std::move(reply)); });
  running.service->entered->Wait();
  // Set only once Slow is running, so its worker has been started and is the only one the pool
  // will have.
  refuse = true;
  std::promise<base::Result<MessagePtr>> queued_reply;
  client->Go(callMessage("svc", "Echo", "second"),
             [&](base::Result<MessagePtr> reply) { queued_reply.set_value(std::move(reply)); });
  // Makes sure that the second call is queued behind the busy worker before that worker is let go;
  // otherwise it might find the worker already free.
  ASSERT_TRUE(base::Eventually([&] { return pool->QueuedTasks() == 1; }));
  running.service->release->Open();
  base::Result<MessagePtr> first = slow_reply.get_future().get();
  base::Result<MessagePtr> second = queued_reply.get_future().get();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(replyValue(*first.value), "first");
  EXPECT_EQ(replyValue(*second.value), "second");
}

TEST(ServerTest, SecondCloseReturnsAtOnceWhileTheFirstWaits) {
  RunningServer running;
  auto client = running.Dial();
  client->Go(callMessage("svc", "Slow", "late"), [](base::Result<MessagePtr>) {});
  running.service->entered->Wait();
  std::future<base::Error> first =
      std::async(std::launch::async, [&] { return running.server->Close(); });
  ASSERT_TRUE(base::Eventually([&] {
    // The first Close has begun: a new Serve would return at once.
    return running.server->Serve("tcp", "127.0.0.1:0").ok();
  }));
  std::future<base::Error> second =
      std::async(std::launch::async, [&] { return running.server->Close(); });
  ASSERT_EQ(second.wait_for(milliseconds(10'000)), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
  // Waiting zero milliseconds only asks for the state. The first Close is still held by the slow
  // call, so the second cannot have returned by waiting for it to finish.
  EXPECT_EQ(first.wait_for(milliseconds(0)), std::future_status::timeout);
  running.service->release->Open();
  EXPECT_TRUE(first.get().ok());
}

TEST(ServerTest, CloseDuringRegistrationLeavesNothingRegistered) {
  // A registry whose Register takes until the test lets it finish.
  class SlowRegistry : public RecordingRegistry {
   public:
    base::Error Register(const ServiceInfo& info) override {
      entered.Open();
      release.Wait();
      // Locked after the wait, not before it. A Deregister that came too early would then go
      // through and let Close finish, which the timeout check catches; with the lock held during
      // the wait it would be blocked here and the mistake would stay hidden.
      std::lock_guard lock(mutex);
      return RecordingRegistry::Register(info);
    }
    base::Error Deregister(const ServiceInfo& info) override {
      std::lock_guard lock(mutex);
      return RecordingRegistry::Deregister(info);
    }
    Gate entered, release;
    std::mutex mutex;
  };
  auto registry = std::make_shared<SlowRegistry>();
  ScopedRegistry installed(registry);
  base::Result<ServerPtr> made = NewServer("svc");
  ASSERT_TRUE(made.ok());
  ServerPtr server = made.value;
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  registry->entered.Wait();
  std::future<base::Error> closing =
      std::async(std::launch::async, [&] { return server->Close(); });
  // Close waits for the registration under way rather than deregistering before it.
  EXPECT_EQ(closing.wait_for(milliseconds(50)), std::future_status::timeout);
  registry->release.Open();
  EXPECT_TRUE(closing.get().ok());
  EXPECT_EQ(serving.get(), ErrShutdown);
  std::lock_guard lock(registry->mutex);
  // One registration and one deregistration: what Serve announced while the server was closing has
  // been taken back.
  EXPECT_EQ(registry->registered.size(), 1u);
  EXPECT_EQ(registry->deregistered.size(), 1u);
}

TEST(ServerTest, IdleConnectionsAddNoThreads) {
  RunningServer running;
  // The client is a temporary and is gone at the end of this statement. The call warms the server
  // up, so the thread count taken below includes what a first connection needs.
  ASSERT_TRUE(running.Dial()->Echo().ok());
  // Connections end on their loops some time after the client has gone, those of earlier tests
  // included. Starting from zero makes the later count of 300 exact.
  ASSERT_TRUE(base::Eventually([] { return Connection::Live() == 0; }));
  const size_t threads = base::ThreadCount();
  std::vector<std::unique_ptr<socket::Socket>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<socket::Socket>());
    ASSERT_TRUE(idle.back()->Dial("tcp", running.addr).ok());
  }
  // Dial can succeed before the server has accepted the connection, so the threads are counted
  // only once all 300 are being served.
  ASSERT_TRUE(base::Eventually([] { return Connection::Live() == 300; }));
  // Threads of earlier tests may still be ending; none may have started.
  EXPECT_LE(base::ThreadCount(), threads);
}

TEST(ServerTest, RepliesWaitForASlowReaderWithoutLoss) {
  RunningServer running;
  socket::Socket raw;
  ASSERT_TRUE(raw.Dial("tcp", running.addr).ok());
  // Far more reply bytes than the socket buffers hold, sent before anything is read.
  constexpr int kCalls = 300;
  // The replies add up to 300 times 64 KiB, about 19 MiB, while by default a connection whose
  // queued replies pass 4 MiB is no longer read. The server thus has to stop reading and start
  // again later without losing a call.
  const std::string value(64 << 10, 'v');
  std::string frames;
  for (int i = 0; i < kCalls; ++i) {
    MessagePtr call = callMessage("svc", "Echo", value);
    call->SetSeq(i + 1);
    ASSERT_TRUE(GetProtocol()->EncodeMessage(*call, frames).ok());
  }
  // Runs on its own thread because the write may block once the server stops reading, and the
  // server reads on only after replies have been taken. Writing everything on the test thread
  // first could wait forever.
  std::thread writer([&] { EXPECT_TRUE(raw.Write(frames).ok()); });
  // Gives the replies time to pile up before the first one is read.
  std::this_thread::sleep_for(milliseconds(200));
  // Sequence numbers run from 1 to 300, so there is one place more than calls and place 0 stays
  // unused. Replies come in the order the calls finish, so they are ticked off by number. A lost
  // or repeated one leaves the final count below 300.
  std::vector<bool> seen(kCalls + 1, false);
  for (int i = 0; i < kCalls; ++i) {
    base::Result<MessagePtr> reply = GetProtocol()->DecodeMessage(raw);
    ASSERT_TRUE(reply.ok()) << reply.error.text();
    ASSERT_EQ(replyValue(*reply.value), value);
    seen.at(reply.value->GetSeq()) = true;
  }
  writer.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCalls);
}

}  // namespace
}  // namespace tarvel
