// The side thread runs its task while the caller works, and hands back the
// task's error; it runs one task after another for the life of the object.
#include "pagequeue/sidethread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrel::pagequeue {
namespace {

TEST(SideThreadTest, RunsBesideTheCallerAndReturnsEachTasksError) {
  SideThread side;
  // The task waits for the caller: it can only finish if it runs on a
  // thread of its own while the caller goes on.
  std::atomic<bool> callerWent{false};
  std::thread::id ranOn;
  side.Start([&]() -> Error {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!callerWent.load()) {
      if (std::chrono::steady_clock::now() > deadline) return Error("the caller never went on");
      std::this_thread::yield();
    }
    ranOn = std::this_thread::get_id();
    return Error("index page 3: no space left on device");
  });
  callerWent.store(true);
  Error err = side.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "index page 3: no space left on device");
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // The next task's error is its own, not the last one's.
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    side.Start([&runs]() -> Error {
      ++runs;
      return Error();
    });
    EXPECT_FALSE(side.Wait());
  }
  EXPECT_EQ(runs, 3);
}

TEST(SideThreadTest, ATaskStartedBeforeTheEndStillRuns) {
  bool ran = false;
  {
    SideThread side;
    side.Start([&ran]() -> Error {
      ran = true;
      return Error();
    });
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrel::pagequeue
