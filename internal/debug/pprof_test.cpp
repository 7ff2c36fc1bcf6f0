// The diagnostic routes answered by a real Server on an ephemeral port.
#include "internal/debug/pprof.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "kit/httpserver/testing.h"

namespace kestrel::debug {

// Not static: the test binary exports it, so the symbol route can name it
// (declared first, as a global function is).
int SymbolProbe(int x);
__attribute__((noinline)) int SymbolProbe(int x) { return x * 3 + 1; }

namespace {

using namespace std::chrono_literals;
using httpserver::testing::Fetch;
using httpserver::testing::TestServer;

std::shared_ptr<httpserver::Router> pprofRouter() {
  auto router = std::make_shared<httpserver::Router>();
  RegisterPprof(*router);
  return router;
}

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

TEST(Pprof, CmdlineIsTheArgumentsSeparatedByNul) {
  TestServer ts(pprofRouter());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  want.pop_back();  // the kernel ends the last argument with NUL too
  auto r = Fetch(ts.Port(), "GET", "/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, want);
  EXPECT_NE(r->body.substr(0, r->body.find('\0')).find("pprof_test"), std::string::npos);
}

TEST(Pprof, SymbolNamesAddresses) {
  TestServer ts(pprofRouter());
  auto probe = Fetch(ts.Port(), "GET", "/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  const std::string fn = hex(reinterpret_cast<const void*>(&SymbolProbe));
  const std::string want = "num_symbols: 1\n" + fn + " kestrel::debug::SymbolProbe(int)\n0x10 ??\n";
  auto get = Fetch(ts.Port(), "GET", "/debug/pprof/symbol?" + fn + "+0x10");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, want);
  auto post = Fetch(ts.Port(), "POST", "/debug/pprof/symbol", fn + "+0x10\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, want);
}

TEST(Pprof, ProfileReturnsAGperftoolsProfile) {
  TestServer ts(pprofRouter());
  auto r = Fetch(ts.Port(), "GET", "/debug/pprof/profile?seconds=0.3", {}, 30s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/octet-stream");
  // The legacy CPU profile starts with the header words 0, 3, 0.
  ASSERT_GE(r->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[3];
  std::memcpy(words, r->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

// Both listeners register the routes; one profile or trace runs at a time
// in the whole process, and the others are answered at once.
TEST(Pprof, OneProfileOrTraceAtATimeAcrossRouters) {
  TestServer main(pprofRouter());
  TestServer other(pprofRouter());
  auto startProfile = [&] {
    return std::async(std::launch::async,
                      [&] { return Fetch(main.Port(), "GET", "/debug/pprof/profile?seconds=2", {}, 30s); });
  };
  auto profile = startProfile();
  // A short trace either runs while the profile has not begun (which may
  // then be refused itself: it is asked again), or is refused.
  std::optional<httpserver::testing::HttpResponse> refused;
  for (auto giveUp = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < giveUp;) {
    if (profile.wait_for(0s) == std::future_status::ready) {
      (void)profile.get();
      profile = startProfile();
    }
    std::this_thread::sleep_for(20ms);
    auto r = Fetch(other.Port(), "GET", "/debug/pprof/trace?seconds=0.01");
    ASSERT_TRUE(r);
    if (r->status == 503) {
      refused = r;
      break;
    }
    ASSERT_EQ(r->status, 200);
  }
  ASSERT_TRUE(refused) << "no trace was refused while the profile ran";
  for (const auto& [port, target] :
       {std::pair{main.Port(), "/debug/pprof/profile?seconds=1"}, std::pair{other.Port(), "/debug/pprof/profile"}}) {
    auto r = Fetch(port, "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("content-type"), "application/json");
    EXPECT_TRUE(r->body.starts_with(R"({"context":")")) << r->body;
  }

  auto done = profile.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  // Once it has ended, the next may start.
  auto again = Fetch(other.Port(), "GET", "/debug/pprof/trace?seconds=0.05", {}, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Pprof, TraceSamplesEveryThread) {
  TestServer ts(pprofRouter());
  auto r = Fetch(ts.Port(), "GET", "/debug/pprof/trace?seconds=0.3", {}, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::istringstream in(r->body);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "# kestreld trace v1");
  int samples = 0;
  bool mainThreadSeen = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    long long elapsedUs = -1, tid = -1, utime = -1, stime = -1;
    std::string state, name;
    fields >> elapsedUs >> tid >> state >> utime >> stime >> name;
    ASSERT_TRUE(fields && elapsedUs >= 0 && tid > 0 && state.size() == 1 && utime >= 0 && stime >= 0) << line;
    ++samples;
    mainThreadSeen |= tid == ::getpid();
  }
  EXPECT_GE(samples, 10);
  EXPECT_TRUE(mainThreadSeen);
}

TEST(Pprof, BadSecondsAreRefused) {
  TestServer ts(pprofRouter());
  for (const char* target :
       {"/debug/pprof/profile?seconds=abc", "/debug/pprof/profile?seconds=0", "/debug/pprof/profile?seconds=-1",
        "/debug/pprof/trace?seconds=1e9", "/debug/pprof/trace?seconds=2s"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(ts.Port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("invalid seconds parameter"), std::string::npos) << r->body;
  }
}

}  // namespace
}  // namespace kestrel::debug
