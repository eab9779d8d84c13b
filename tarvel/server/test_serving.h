#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "base/eventually.h"
#include "tarvel/client/client.h"
#include "tarvel/server/server.h"

namespace tarvel {

// A test server serving on loopback, on a thread of its own, and a client dialled to it.
struct LoopbackServing {
  std::future<base::Error> served;  // ready when Serve returns
  std::unique_ptr<client::Client> client;
};

inline LoopbackServing ServeOnLoopback(const ServerPtr& server) {
  LoopbackServing serving;
  serving.served =
      std::async(std::launch::async, [server] { return server->Serve("tcp", "127.0.0.1:0"); });
  EXPECT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
  auto client = client::Client::Dial(server->ListenAddr());
  EXPECT_TRUE(client.ok()) << client.error.text();
  serving.client = std::move(client.value);
  return serving;
}

}  // namespace tarvel
