// Server over real loopback sockets: routing, keep-alive and pipelining,
// aborted handlers, graceful and forced shutdown, and listen failures.
#include "kit/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "kit/httpserver/testing.h"

namespace kestrel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::TestServer;

// A one-way latch with bounded waits, shared with handlers that may
// outlive the test body.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return open; });
  }
};

std::shared_ptr<Router> EchoRouter() {
  auto router = std::make_shared<Router>();
  router->Handle("/echo", [](const Request& req, Response& resp) {
    resp.body.append(req.method).append("|").append(req.path).append("|").append(req.query);
    resp.body.append("|").append(req.header("x-test")).append("|").append(req.body);
  });
  router->Handle("/created", [](const Request&, Response& resp) {
    resp.status = 201;
    resp.content_type = "application/json";
    resp.headers.emplace_back("X-Extra", "yes");
    resp.body = "{}";
  });
  router->Handle("/throw", [](const Request&, Response&) { throw std::runtime_error("abort"); });
  router->Handle(
      "/throw-blocking", [](const Request&, Response&) { throw std::runtime_error("abort"); },
      /*blocking=*/true);
  return router;
}

TEST(Server, RoutesByExactPathWhateverTheMethod) {
  TestServer ts(EchoRouter());
  ASSERT_GT(ts.port(), 0);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want_body;
  } cases[] = {
      {"GET", "/echo?a=1&b=2", "", 200, "GET|/echo|a=1&b=2|ok|"},
      {"POST", "/echo", "payload", 200, "POST|/echo||ok|payload"},
      {"DELETE", "/echo", "", 200, "DELETE|/echo||ok|"},
      {"GET", "/nope", "", 404, "404 page not found\n"},
      {"POST", "/nope", "x", 404, "404 page not found\n"},
      {"GET", "/echo/", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(ts.port());
    ASSERT_TRUE(client.SendRequest(c.method, c.target, c.body, "x-TEST: ok\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want_body);
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  }

  auto r = Fetch(ts.port(), "GET", "/created");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("x-extra"), "yes");
  EXPECT_EQ(r->Header("content-length"), "2");
  EXPECT_EQ(r->body, "{}");
}

TEST(Server, KeepAliveAnswersSequentialAndPipelinedRequestsInOrder) {
  TestServer ts(EchoRouter());
  Client client(ts.port());
  ASSERT_TRUE(client.SendRequest("GET", "/echo?n=1"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET|/echo|n=1||");
  EXPECT_EQ(first->Header("connection"), "");

  // Two requests in one write: answered in order on the same connection.
  ASSERT_TRUE(client.Send(
      "POST /echo?n=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /echo?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body, "POST|/echo|n=2||abc");
  EXPECT_EQ(third->body, "GET|/echo|n=3||");

  // A client that expects 100-continue gets it before sending its body.
  ASSERT_TRUE(client.Send(
      "POST /echo?n=4 HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("body"));
  auto fourth = client.Read();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "POST|/echo|n=4||body");

  // "Connection: close" ends the connection after its answer.
  ASSERT_TRUE(client.SendRequest("GET", "/echo?n=5", {}, "Connection: close\r\n"));
  auto last = client.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET|/echo|n=5||");
  EXPECT_EQ(last->Header("connection"), "close");
  EXPECT_TRUE(client.SeesEof());
}

TEST(Server, ThrowingHandlerDropsOnlyItsConnection) {
  TestServer ts(EchoRouter());
  for (const char* path : {"/throw", "/throw-blocking"}) {
    SCOPED_TRACE(path);
    Client aborted(ts.port());
    Client bystander(ts.port());
    ASSERT_TRUE(aborted.SendRequest("GET", path));
    EXPECT_TRUE(aborted.SeesEof());  // no response at all

    ASSERT_TRUE(bystander.SendRequest("GET", "/echo"));
    auto r = bystander.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto fresh = Fetch(ts.port(), "GET", "/echo");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
  }
}

TEST(Server, ProtocolErrorsAreAnsweredThenClosed) {
  TestServer ts(EchoRouter());
  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Client client(ts.port());
    ASSERT_TRUE(client.Send(c.raw));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(client.SeesEof());
  }
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  auto router = EchoRouter();
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  router->Handle(
      "/slow",
      [started, release](const Request&, Response& resp) {
        started->Open();
        release->Wait();
        resp.body = "done";
      },
      /*blocking=*/true);
  TestServer ts(router);

  Client used(ts.port());  // answered once, then idle
  ASSERT_TRUE(used.SendRequest("GET", "/echo"));
  ASSERT_TRUE(used.Read());
  Client fresh(ts.port());  // never sent a byte
  Client slow(ts.port());
  ASSERT_TRUE(slow.SendRequest("GET", "/slow"));
  ASSERT_TRUE(started->Wait());

  auto shutdown = std::async(std::launch::async,
                             [&] { return ts.server().Shutdown(std::chrono::steady_clock::now() + 10s); });
  auto serve_result = ts.Result();
  ASSERT_TRUE(serve_result);  // ListenAndServe returns once Shutdown begins
  EXPECT_EQ(serve_result->Text(), "http: Server closed");
  EXPECT_TRUE(used.SeesEof());
  EXPECT_TRUE(fresh.SeesEof());
  // Nobody new gets in: refused, or closed without an answer.
  Client late(ts.port());
  EXPECT_TRUE(!late.connected() || !late.SendRequest("GET", "/echo") || !late.Read());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);

  release->Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(slow.SeesEof());
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
}

TEST(Server, ShutdownPastDeadlineFailsAndCloseCutsTheStuckRequest) {
  auto router = EchoRouter();
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  router->Handle(
      "/stuck",
      [started, release](const Request&, Response& resp) {
        started->Open();
        release->Wait();
        resp.body = "too late";
      },
      /*blocking=*/true);
  TestServer ts(router);
  Client stuck(ts.port());
  ASSERT_TRUE(stuck.SendRequest("GET", "/stuck"));
  ASSERT_TRUE(started->Wait());

  Error err = ts.server().Shutdown(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_FALSE(ts.server().Close());
  EXPECT_TRUE(stuck.SeesEof());
  release->Open();
}

TEST(Server, ListensOnEveryAddressForm) {
  for (const char* address : {"127.0.0.1:0", ":0", "localhost:0", "127.0.0.1:"}) {
    SCOPED_TRACE(address);
    TestServer ts(EchoRouter(), address);
    ASSERT_GT(ts.port(), 0) << ts.Result(0ms).value_or(Error("still serving")).Text();
    auto r = Fetch(ts.port(), "GET", "/echo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Server, ListenFailuresAreReturnedAtOnce) {
  TestServer holder(EchoRouter());
  ASSERT_GT(holder.port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(holder.port());
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:5566", "listen tcp: address ::1:5566: too many colons in address"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"[::1:5566", "listen tcp: address [::1:5566: missing ']' in address"},
      {"127.0.0.1:no-such-port", "listen tcp: lookup 127.0.0.1:no-such-port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(c.address, EchoRouter());
    auto result = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    Error err = result.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(server.Port(), 0);
  }
}

}  // namespace
}  // namespace kestrel::httpserver
