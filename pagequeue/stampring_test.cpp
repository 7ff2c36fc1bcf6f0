// The stamp ring: a stamp is found for the latest indexes only, and a reader
// racing the writer never gets another index's stamp.
#include "pagequeue/stampring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kestrel::pagequeue {
namespace {

TEST(StampRing, HoldsTheLatestIndexesOnly) {
  StampRing ring(3);  // 8 entries
  EXPECT_FALSE(ring.Get(0)) << "nothing put: an item from before the start";
  for (int64_t i = 0; i < 20; ++i) ring.Put(i, 1000 + i);
  struct Case {
    int64_t index;
    bool held;
  };
  const Case cases[] = {
      {19, true},  {12, true},   // the last 8
      {11, false}, {4, false},   // overwritten by 19 and 12 (the same entries)
      {0, false},  {20, false},  // wrapped; not yet put
  };
  for (const Case& c : cases) {
    const std::optional<int64_t> got = ring.Get(c.index);
    EXPECT_EQ(got.has_value(), c.held) << c.index;
    if (c.held && got) {
      EXPECT_EQ(*got, 1000 + c.index);
    }
  }
  ring.Put(20, 0);  // a stamp of 0 (a copy of an uncounted item) is held as such
  EXPECT_EQ(ring.Get(20), std::optional<int64_t>(0));
  EXPECT_FALSE(ring.Get(12));
}

TEST(StampRing, AReaderRacingTheWriterNeverGetsAnotherIndexsStamp) {
  StampRing ring(2);  // 4 entries: the writer laps the reader constantly
  constexpr int64_t kPuts = 100'000;
  constexpr int64_t kPauseEvery = 1024;
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> acked{-1};
  // Every kPauseEvery puts the writer waits until the reader has read the
  // index just put: that read must find its stamp. In between they race.
  std::thread writer([&] {
    for (int64_t i = 0; i < kPuts; ++i) {
      ring.Put(i, i * 7 + 1);
      written.store(i + 1, std::memory_order_release);
      if (i % kPauseEvery == 0) {
        while (acked.load(std::memory_order_acquire) < i) std::this_thread::yield();
      }
    }
  });
  int64_t found = 0, wrong = 0, handshakes = 0;
  for (int64_t last = -1; last < kPuts - 1;) {
    last = written.load(std::memory_order_acquire) - 1;
    for (int64_t i = std::max<int64_t>(0, last - 5); i <= last + 1; ++i) {
      if (const std::optional<int64_t> stamp = ring.Get(i)) {
        ++found;
        if (*stamp != i * 7 + 1) ++wrong;
      }
    }
    if (last >= 0 && last % kPauseEvery == 0 && acked.load(std::memory_order_relaxed) < last) {
      EXPECT_EQ(ring.Get(last), std::optional<int64_t>(last * 7 + 1)) << "the writer waits: nothing overwrote it";
      ++handshakes;
      acked.store(last, std::memory_order_release);
    }
  }
  writer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(handshakes, (kPuts - 1) / kPauseEvery + 1);
  EXPECT_GE(found, handshakes);
}

}  // namespace
}  // namespace kestrel::pagequeue
