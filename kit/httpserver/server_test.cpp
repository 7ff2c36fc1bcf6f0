// Server over real loopback sockets: routing, keep-alive and pipelining,
// aborted handlers and their note, body limits, time limits for slow and
// idle clients, the connection bound, blocking routes' admission, graceful
// and forced shutdown, and listen failures.
#include "kit/httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/httpserver/testing.h"
#include "kit/sys/mutex.h"

namespace kestrel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::TestServer;

// A one-way latch with bounded waits, shared with handlers that may
// outlive the test body.
struct Gate {
  sys::Mutex mu;
  sys::CondVar cv;
  bool open GUARDED_BY(mu) = false;

  void Open() {
    sys::MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sys::MutexLock lock(mu);
    while (!open && cv.WaitUntil(mu, deadline)) {}
    return open;
  }
};

// A blocking route whose handler says that it runs (`started`) and then
// waits for `release` before it answers `body`: a request in progress for
// as long as the test wants.
struct HeldRoute {
  std::shared_ptr<Gate> started = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
};

HeldRoute holdRoute(Router& router, const std::string& path, std::string body) {
  HeldRoute held;
  router.Handle(
      path,
      [started = held.started, release = held.release, body = std::move(body)](const Request&, Response& resp) {
        started->Open();
        release->Wait();
        resp.body = body;
      },
      /*blocking=*/true);
  return held;
}

std::shared_ptr<Router> echoRouter() {
  auto router = std::make_shared<Router>();
  router->Handle("/echo", [](const Request& req, Response& resp) {
    resp.body.append(req.method).append("|").append(req.path).append("|").append(req.query);
    resp.body.append("|").append(req.header("x-test")).append("|").append(req.body);
  });
  router->Handle("/created", [](const Request&, Response& resp) {
    resp.status = 201;
    resp.contentType = "application/json";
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
  TestServer ts(echoRouter());
  ASSERT_GT(ts.Port(), 0);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* wantBody;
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
    Client client(ts.Port());
    ASSERT_TRUE(client.SendRequest(c.method, c.target, c.body, "x-TEST: ok\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.wantBody);
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  }

  auto r = Fetch(ts.Port(), "GET", "/created");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("x-extra"), "yes");
  EXPECT_EQ(r->Header("content-length"), "2");
  EXPECT_EQ(r->body, "{}");
}

TEST(Server, KeepAliveAnswersSequentialAndPipelinedRequestsInOrder) {
  TestServer ts(echoRouter());
  Client client(ts.Port());
  ASSERT_TRUE(client.SendRequest("GET", "/echo?n=1"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET|/echo|n=1||");
  EXPECT_EQ(first->Header("connection"), "");

  // Two requests in one write: answered in order on the same connection.
  ASSERT_TRUE(
      client.Send("POST /echo?n=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                  "GET /echo?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body, "POST|/echo|n=2||abc");
  EXPECT_EQ(third->body, "GET|/echo|n=3||");

  // A client that expects 100-continue gets it before sending its body.
  ASSERT_TRUE(client.Send("POST /echo?n=4 HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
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

// The server's error log as a test reads it: each note with the requests it
// stands for.
struct Notes {
  sys::Mutex mu;
  sys::CondVar cv;
  std::vector<std::pair<std::string, uint64_t>> lines GUARDED_BY(mu);
  std::vector<std::string> Texts() {
    sys::MutexLock lock(mu);
    std::vector<std::string> out;
    for (const auto& [text, n] : lines) out.push_back(text);
    return out;
  }
  bool WaitFor(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    sys::MutexLock lock(mu);
    while (lines.size() < n) {
      if (!cv.WaitUntil(mu, deadline)) return lines.size() >= n;
    }
    return true;
  }
  static ErrorLog Into(const std::shared_ptr<Notes>& notes) {
    return [notes](std::string_view line, uint64_t requests) {
      sys::MutexLock lock(notes->mu);
      notes->lines.emplace_back(line, requests);
      notes->cv.NotifyAll();
    };
  }
};

TEST(Server, ThrowingHandlerDropsOnlyItsConnectionAndLeavesANote) {
  auto notes = std::make_shared<Notes>();
  Options options;
  options.errorLog = Notes::Into(notes);
  options.abortNotePeriod = 1ns;  // every abort noted on its own
  TestServer ts(echoRouter(), "127.0.0.1:0", options);
  for (const char* path : {"/throw", "/throw-blocking"}) {
    SCOPED_TRACE(path);
    Client aborted(ts.Port());
    Client bystander(ts.Port());
    ASSERT_TRUE(aborted.SendRequest("POST", path, "event"));
    EXPECT_TRUE(aborted.SeesEof());  // no response at all
    {
      // The note is written before the connection is closed.
      sys::MutexLock lock(notes->mu);
      ASSERT_EQ(notes->lines.size(), 1u);
      EXPECT_THAT(notes->lines[0].first, ::testing::MatchesRegex(std::string("http: aborted POST ") + path +
                                                                 " from 127\\.0\\.0\\.1:[0-9]+: abort"));
      EXPECT_EQ(notes->lines[0].second, 1u);
      notes->lines.clear();
    }

    ASSERT_TRUE(bystander.SendRequest("GET", "/echo"));
    auto r = bystander.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto fresh = Fetch(ts.Port(), "GET", "/echo");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
  }
}

// A flood of aborts for one reason (a full disk) gives one note at once
// and one per period after it, each with the requests it stands for; the
// count has every one.
TEST(Server, AbortsOfOneReasonAreNotedOncePerPeriodAndAllCounted) {
  auto notes = std::make_shared<Notes>();
  Options options;
  options.errorLog = Notes::Into(notes);
  options.abortNotePeriod = 300ms;
  TestServer ts(echoRouter(), "127.0.0.1:0", options);
  for (int i = 0; i < 10; ++i) {
    Client c(ts.Port());
    ASSERT_TRUE(c.SendRequest("POST", "/throw", "event"));
    EXPECT_TRUE(c.SeesEof());
  }
  EXPECT_EQ(ts.Target().Connections()->aborted.load(), 10u);
  ASSERT_TRUE(notes->WaitFor(2));  // the second comes from the loop's timer
  sys::MutexLock lock(notes->mu);
  ASSERT_EQ(notes->lines.size(), 2u) << "nine aborts in one period, one note";
  EXPECT_EQ(notes->lines[0].second, 1u);
  EXPECT_EQ(notes->lines[1].second, 9u);
  EXPECT_THAT(notes->lines[1].first, ::testing::MatchesRegex("http: aborted POST /throw from .*: abort"));
}

// Laters handed out by "/later", finished by the test.
struct Laters {
  sys::Mutex mu;
  sys::CondVar cv;
  std::vector<Later*> out GUARDED_BY(mu);
  Later* Next() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    sys::MutexLock lock(mu);
    while (out.empty()) {
      if (!cv.WaitUntil(mu, deadline)) break;
    }
    if (out.empty()) return nullptr;
    Later* l = out.front();
    out.erase(out.begin());
    return l;
  }
};

std::shared_ptr<Router> laterRouter(const std::shared_ptr<Laters>& laters) {
  auto router = echoRouter();
  router->Handle("/later", [laters](const Request& req, Response& resp) {
    resp.body = "later-" + std::string(req.body);
    Later& later = req.later();
    sys::MutexLock lock(laters->mu);
    laters->out.push_back(&later);
    laters->cv.NotifyAll();
  });
  return router;
}

// A Later is answered from another thread; meanwhile its loop serves the
// other connections, and a request pipelined behind it waits its turn.
TEST(Server, ALaterIsAnsweredFromAnotherThreadWithoutHoldingItsLoop) {
  auto laters = std::make_shared<Laters>();
  Options options;
  options.ioThreads = 1;  // one loop for every connection
  TestServer ts(laterRouter(laters), "127.0.0.1:0", options);
  Client waiting(ts.Port());
  ASSERT_TRUE(
      waiting.Send("POST /later HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"
                   "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  Later* later = laters->Next();
  ASSERT_NE(later, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto other = Fetch(ts.Port(), "GET", "/echo");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }
  std::thread([later] { later->Answer(); }).join();
  auto first = waiting.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "later-x");
  auto second = waiting.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET|/echo|||");
}

TEST(Server, AnAbortedLaterDropsItsRequestWithANote) {
  auto laters = std::make_shared<Laters>();
  auto notes = std::make_shared<Notes>();
  Options options;
  options.errorLog = Notes::Into(notes);
  TestServer ts(laterRouter(laters), "127.0.0.1:0", options);
  Client waiting(ts.Port());
  ASSERT_TRUE(waiting.SendRequest("POST", "/later", "x"));
  Later* later = laters->Next();
  ASSERT_NE(later, nullptr);
  std::thread([later] { later->Abort("msync: Input/output error"); }).join();
  EXPECT_TRUE(waiting.SeesEof());
  ASSERT_TRUE(notes->WaitFor(1));
  EXPECT_THAT(notes->Texts()[0],
              ::testing::MatchesRegex("http: aborted POST /later from .*: msync: Input/output error"));
  EXPECT_EQ(ts.Target().Connections()->aborted.load(), 1u);
}

// Shutdown waits for a Later as for a request in progress; a forced close
// cuts the connection, and the Later finished after it changes nothing.
TEST(Server, ShutdownWaitsForALaterAndCloseCutsIt) {
  auto laters = std::make_shared<Laters>();
  TestServer ts(laterRouter(laters));
  Client waiting(ts.Port());
  ASSERT_TRUE(waiting.SendRequest("POST", "/later", "x"));
  Later* later = laters->Next();
  ASSERT_NE(later, nullptr);
  auto shutdown =
      std::async(std::launch::async, [&] { return ts.Target().Shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  later->Answer();
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "later-x");
  EXPECT_EQ(r->Header("connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());

  auto laters2 = std::make_shared<Laters>();
  TestServer ts2(laterRouter(laters2));
  Client cut(ts2.Port());
  ASSERT_TRUE(cut.SendRequest("POST", "/later", "y"));
  Later* stuck = laters2->Next();
  ASSERT_NE(stuck, nullptr);
  EXPECT_TRUE(ts2.Target().Shutdown(std::chrono::steady_clock::now() + 50ms));
  ts2.Target().Close();
  EXPECT_TRUE(cut.SeesEof());
  stuck->Answer();
}

TEST(Server, ProtocolErrorsAreAnsweredThenClosed) {
  TestServer ts(echoRouter());
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", 413},
      // A chunk line that never ends: the read buffer's cap stops it.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2 << 20, 'e'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 80));
    Client client(ts.Port());
    ASSERT_TRUE(client.Send(c.raw));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(client.SeesEof());
  }
}

std::string declared(std::uint64_t length, std::string_view extraHeaders = {}) {
  std::string head = "POST /size HTTP/1.1\r\nHost: t\r\n";
  head.append(extraHeaders).append("Content-Length: ").append(std::to_string(length));
  return head.append("\r\n\r\n");
}

std::string chunk(std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line) + std::string(size, 'x') + "\r\n";
}

TEST(Server, BodiesPastTheLimitGet413BeforeTheyAreRead) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<Router>();
  router->Handle("/size", [calls](const Request& req, Response& resp) {
    ++*calls;
    resp.body = std::to_string(req.body.size());
  });
  Options options;
  options.maxBodyBytes = 1000;
  TestServer ts(router, "127.0.0.1:0", options);

  const std::string chunked = "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;  // for a refusal: only what comes before the body's excess
    int status;
    const char* body;
  } cases[] = {
      {"declared, under", declared(999) + std::string(999, 'x'), 200, "999"},
      {"declared, at", declared(1000) + std::string(1000, 'x'), 200, "1000"},
      {"declared, over", declared(1001), 413, "413 Request Entity Too Large"},
      {"declared, 100 MB", declared(100'000'000), 413, "413 Request Entity Too Large"},
      {"declared, over, expecting 100-continue", declared(1001, "Expect: 100-continue\r\n"), 413,
       "413 Request Entity Too Large"},
      {"chunked, under", chunked + chunk(500) + chunk(499) + "0\r\n\r\n", 200, "999"},
      {"chunked, at", chunked + chunk(500) + chunk(500) + "0\r\n\r\n", 200, "1000"},
      {"chunked, over in the second chunk", chunked + chunk(500) + "1f5\r\n", 413, "413 Request Entity Too Large"},
      {"chunked, one chunk of 100 MB", chunked + "5f5e100\r\n", 413, "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.Port());
    ASSERT_TRUE(client.Send(c.raw));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 413) {
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(client.SeesEof());
    }
  }
  EXPECT_EQ(calls->load(), 4);  // refused bodies never reach the handler
  EXPECT_EQ(ts.Target().Connections()->tooLarge.load(), 5u);
}

// A client that half-closes right after a request gets its answer, and the
// connection ends then, not at the idle time limit; also when the request
// and the end of the stream are noticed at once (the loop was busy).
TEST(Server, AClientThatHalfClosesAfterItsRequestIsAnsweredAndClosed) {
  auto router = echoRouter();
  // Runs on the loop: keeps it from looking at the client for a while.
  router->Handle("/busy", [](const Request&, Response& resp) {
    std::this_thread::sleep_for(300ms);
    resp.body = "busy";
  });
  Options options;
  options.ioThreads = 1;
  TestServer ts(router, "127.0.0.1:0", options);
  Client client(ts.Port());
  ASSERT_TRUE(client.SendRequest("GET", "/echo?n=1"));
  ASSERT_TRUE(client.Read());

  auto busy = std::async(std::launch::async, [&ts] { return Fetch(ts.Port(), "GET", "/busy"); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.SendRequest("GET", "/echo?n=2"));
  client.ShutdownWrite();
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/echo|n=2||");
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_TRUE(busy.get());
}

// A client that pipelines requests without pause, and takes its answers as
// fast, holds its loop no longer than a turn: the loop's other clients are
// served meanwhile.
TEST(Server, AClientThatNeverPausesDoesNotHoldItsLoop) {
  Options options;
  options.ioThreads = 1;
  TestServer ts(echoRouter(), "127.0.0.1:0", options);
  Client pipelining(ts.Port());
  std::atomic<bool> stop{false};
  auto writer = std::async(std::launch::async, [&] {
    std::string block;
    while (block.size() < 256 * 1024) block += "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
    while (!stop && pipelining.Send(block)) {}
  });
  auto reader = std::async(std::launch::async, [&] {
    while (!stop && pipelining.Discard() > 0) {}
  });
  std::this_thread::sleep_for(200ms);  // the stream is under way
  auto r = Fetch(ts.Port(), "GET", "/echo?n=1", {}, 5s);
  stop = true;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/echo|n=1||");
}

Options shortTimeouts() {
  Options options;
  options.readTimeout = 300ms;
  options.idleTimeout = 300ms;
  options.writeTimeout = 300ms;
  return options;
}

// Sends `start`, then one more byte every 50 ms; true once the server has
// closed the connection without an answer, false if it still has not after
// 10 s.
bool dribbledUntilClosed(Client& client, std::string_view start) {
  if (!client.Send(start)) return true;
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!client.Send("a") || client.ClosedWithin(50ms)) return true;
  }
  return false;
}

TEST(Server, SlowAndIdleClientsAreClosedWithoutAnAnswer) {
  TestServer ts(echoRouter(), "127.0.0.1:0", shortTimeouts());
  struct Case {
    const char* name;
    std::function<bool(Client&)> closed;
  } cases[] = {
      {"new connection that sends nothing", [](Client& c) { return c.ClosedWithin(10s); }},
      {"kept-alive connection left idle",
       [](Client& c) { return c.SendRequest("GET", "/echo") && c.Read() && c.ClosedWithin(10s); }},
      {"header sent too slowly",
       [](Client& c) { return dribbledUntilClosed(c, "GET /echo HTTP/1.1\r\nHost: t\r\nX-Slow: "); }},
      {"body sent too slowly",
       [](Client& c) {
         return dribbledUntilClosed(c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
       }},
      {"second request sent too slowly",
       [](Client& c) {
         return c.SendRequest("GET", "/echo") && c.Read() && dribbledUntilClosed(c, "GET /echo HTTP/1.1\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(c.closed(client));
  }
}

TEST(Server, EachKeptAliveRequestHasATimeLimitOfItsOwn) {
  TestServer ts(echoRouter(), "127.0.0.1:0", shortTimeouts());
  Client client(ts.Port());
  // Requests back to back for four times every limit: none is cut.
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(client.SendRequest("GET", "/echo"));
    auto r = client.Read();
    ASSERT_TRUE(r) << "after " << answered << " answers";
    ASSERT_EQ(r->status, 200);
    ++answered;
  }
}

TEST(Server, TheHandlersTimeDoesNotCountAgainstTheClient) {
  auto router = echoRouter();
  auto slow = [](const Request&, Response& resp) {
    std::this_thread::sleep_for(700ms);  // past every time limit
    resp.body = "late but whole";
  };
  router->Handle("/slow", slow);
  router->Handle("/slow-blocking", slow, /*blocking=*/true);
  TestServer ts(router, "127.0.0.1:0", shortTimeouts());
  for (const char* path : {"/slow", "/slow-blocking"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(ts.Port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late but whole");
  }
}

TEST(Server, ClientThatDoesNotTakeItsAnswerIsCutOff) {
  auto router = echoRouter();
  auto started = std::make_shared<Gate>();
  // Blocking, so that no deadline of the request's reading is left over to
  // end the connection: only the write's own.
  router->Handle(
      "/big",
      [started](const Request&, Response& resp) {
        resp.body.assign(32 << 20, 'x');  // more than the socket buffers hold
        started->Open();
      },
      /*blocking=*/true);
  TestServer ts(router, "127.0.0.1:0", shortTimeouts());
  Client client(ts.Port());
  ASSERT_TRUE(client.SendRequest("GET", "/big"));
  ASSERT_TRUE(started->Wait());
  // The connection is not idle, so Shutdown waits for it: only the write
  // time limit ends it before the deadline.
  EXPECT_FALSE(ts.Target().Shutdown(std::chrono::steady_clock::now() + 10s));
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  auto router = echoRouter();
  const HeldRoute slowRoute = holdRoute(*router, "/slow", "done");
  TestServer ts(router);

  Client used(ts.Port());  // answered once, then idle
  ASSERT_TRUE(used.SendRequest("GET", "/echo"));
  ASSERT_TRUE(used.Read());
  Client fresh(ts.Port());  // never sent a byte
  Client slow(ts.Port());
  ASSERT_TRUE(slow.SendRequest("GET", "/slow"));
  ASSERT_TRUE(slowRoute.started->Wait());

  auto shutdown =
      std::async(std::launch::async, [&] { return ts.Target().Shutdown(std::chrono::steady_clock::now() + 10s); });
  auto serveResult = ts.Result();
  ASSERT_TRUE(serveResult);  // ListenAndServe returns once Shutdown begins
  EXPECT_EQ(serveResult->Text(), "http: Server closed");
  EXPECT_TRUE(used.SeesEof());
  EXPECT_TRUE(fresh.SeesEof());
  // Nobody new gets in: refused, or closed without an answer.
  Client late(ts.Port());
  EXPECT_TRUE(!late.Connected() || !late.SendRequest("GET", "/echo") || !late.Read());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);

  slowRoute.release->Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(slow.SeesEof());
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
}

TEST(Server, ShutdownPastDeadlineFailsAndCloseCutsTheStuckRequest) {
  auto router = echoRouter();
  const HeldRoute stuckRoute = holdRoute(*router, "/stuck", "too late");
  TestServer ts(router);
  Client stuck(ts.Port());
  ASSERT_TRUE(stuck.SendRequest("GET", "/stuck"));
  ASSERT_TRUE(stuckRoute.started->Wait());

  Error err = ts.Target().Shutdown(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  ts.Target().Close();
  EXPECT_TRUE(stuck.SeesEof());
  stuckRoute.release->Open();
}

TEST(Server, ConnectionsPastTheBoundAreClosedAtOnceAndCountedWhileTheOpenOnesAreServed) {
  Options options;
  options.maxConnections = 3;
  TestServer ts(echoRouter(), "127.0.0.1:0", options);
  const auto counts = ts.Target().Connections();
  auto waitOpen = [&](std::size_t n) {
    for (auto giveUp = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < giveUp;
         std::this_thread::sleep_for(1ms)) {
      if (counts->open.load() == n) return true;
    }
    return false;
  };

  Client kept(ts.Port());  // kept alive across the flood
  ASSERT_TRUE(kept.SendRequest("GET", "/echo"));
  ASSERT_TRUE(kept.Read());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<Client>(ts.Port()));
  ASSERT_TRUE(waitOpen(3));

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<Client>(ts.Port()));
  for (auto& c : flood) EXPECT_TRUE(c->ClosedWithin(5s));
  EXPECT_EQ(counts->refused.load(), 20u);
  EXPECT_EQ(counts->open.load(), 3u);

  ASSERT_TRUE(kept.SendRequest("GET", "/echo?still"));
  auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/echo|still||");

  // A connection that ends makes room for the next.
  idle.pop_back();
  ASSERT_TRUE(waitOpen(2));
  auto fresh = Fetch(ts.Port(), "GET", "/echo");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

TEST(Server, AnAdmissionAnswersWithoutAThreadOrHoldsItsTicketForTheHandler) {
  auto router = std::make_shared<Router>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(false);
  router->Handle(
      "/job",
      [ran, held](const Request&, Response& resp) {
        ++*ran;
        resp.body = held->load() ? "ticket held" : "no ticket";
      },
      /*blocking=*/true,
      [held](const Request& req, Response& resp) -> std::shared_ptr<void> {
        if (req.query == "busy") {
          resp.status = 503;
          resp.body = "busy";
          return nullptr;
        }
        held->store(true);
        return std::shared_ptr<void>(held.get(), [held](void*) { held->store(false); });
      });
  TestServer ts(router);

  auto refused = Fetch(ts.Port(), "GET", "/job?busy");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "busy");
  EXPECT_EQ(ran->load(), 0);

  auto admitted = Fetch(ts.Port(), "GET", "/job");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->body, "ticket held");
  EXPECT_EQ(ran->load(), 1);
  EXPECT_FALSE(held->load());  // given back before the answer went out
}

// Every loop accepts for itself: a connection that arrives while one loop
// is held (its handler has not returned) is taken and answered by a loop
// that waits, however many connections came before it.
TEST(Server, ALoopHeldByAHandlerLeavesNewConnectionsToTheOthers) {
  auto router = echoRouter();
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  router->Handle("/hold-loop", [started, release, returned](const Request&, Response& resp) {
    started->Open();
    release->Wait();  // on the I/O thread: its loop serves nothing meanwhile
    returned->store(true);
    resp.body = "released";
  });
  Options options;
  options.ioThreads = 2;
  TestServer ts(router, "127.0.0.1:0", options);
  Client held(ts.Port());
  ASSERT_TRUE(held.SendRequest("GET", "/hold-loop"));
  ASSERT_TRUE(started->Wait());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto r = Fetch(ts.Port(), "GET", "/echo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_FALSE(returned->load());  // answered while the held loop still waited
  release->Open();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

// Loops given CPUs run on those alone; the handler runs on its loop's
// thread and reads that thread's mask.
TEST(Server, LoopsGivenCpusKeepToThem) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &mask)) --last;
  auto router = std::make_shared<Router>();
  router->Handle("/cpus", [](const Request&, Response& resp) {
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) resp.body += std::to_string(cpu) + " ";
    }
  });
  Options options;
  options.ioThreads = 2;
  options.loopCpus = {last};
  TestServer ts(router, "127.0.0.1:0", options);
  for (int i = 0; i < 4; ++i) {  // connections on both loops
    auto r = Fetch(ts.Port(), "GET", "/cpus");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(last) + " ");
  }
}

TEST(Server, ListensOnEveryAddressForm) {
  for (const char* address : {"127.0.0.1:0", ":0", "localhost:0", "127.0.0.1:"}) {
    SCOPED_TRACE(address);
    TestServer ts(echoRouter(), address);
    ASSERT_GT(ts.Port(), 0) << ts.Result(0ms).value_or(Error("still serving")).Text();
    auto r = Fetch(ts.Port(), "GET", "/echo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Server, ListenFailuresAreReturnedAtOnce) {
  TestServer holder(echoRouter());
  ASSERT_GT(holder.Port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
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
    Server server(c.address, echoRouter());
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
