// Crash-test writer: appends self-checking items to a queue from several
// threads as fast as it can (single items, or batches of kCrashBatch on the
// odd-numbered threads) and records every append that returned in a shared
// report file. The crash test kills it with SIGKILL at a random moment.
//
// The report file is mapped shared, like the queue's pages, so a report
// costs a few stores and survives the kill. Its first 8 bytes count the slots
// handed out; slot k (24 bytes at 8 + 24k) holds the index, the tag, and last
// the tag's complement, which marks the slot as complete.
//
// Usage: pagequeue_crash_writer <dir> <cycle> <threads> <report file>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/sys/fd.h"
#include "kit/sys/mapping.h"
#include "pagequeue/crash_options.h"
#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

using kestrel::pagequeue::FileQueue;
using kestrel::pagequeue::testing::kCrashBatch;
using kestrel::pagequeue::testing::kCrashReportSlots;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <dir> <cycle> <threads> <report file>\n", argv[0]);
    return 2;
  }
  const uint64_t cycle = std::strtoull(argv[2], nullptr, 10);
  const int threads = std::atoi(argv[3]);

  const size_t reportSize = 8 + 24 * kCrashReportSlots;
  const kestrel::sys::Fd report(::open(argv[4], O_RDWR | O_CLOEXEC));
  void* mapped =
      report.valid() ? ::mmap(nullptr, reportSize, PROT_READ | PROT_WRITE, MAP_SHARED, report.get(), 0) : MAP_FAILED;
  if (mapped == MAP_FAILED) {
    std::perror("report file");
    return 2;
  }
  const kestrel::sys::Mapping reportPages(mapped, reportSize);
  auto* words = reinterpret_cast<uint64_t*>(reportPages.data());
  std::atomic_ref<uint64_t> used(words[0]);

  FileQueue q;
  if (kestrel::Error err = q.Open(argv[1], "q", kestrel::pagequeue::testing::CrashOptions())) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 3;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const uint64_t perAppend = t % 2 == 1 ? kCrashBatch : 1;
      std::vector<std::string> items(perAppend);
      std::vector<std::string_view> views(perAppend);
      for (uint64_t seq = 1;; seq += perAppend) {
        const uint64_t slot = used.fetch_add(perAppend);
        if (slot + perAppend > kCrashReportSlots) {
          ::pause();  // the report is full: wait for the kill
          continue;
        }
        const uint64_t tag = (cycle << 40) | (uint64_t(t) << 32) | seq;
        for (uint64_t i = 0; i < perAppend; ++i) {
          items[i] = kestrel::pagequeue::testing::MakeCrashItem(tag + i);
          views[i] = items[i];
        }
        kestrel::Result<int64_t> index = perAppend == 1 ? q.Enqueue(views[0]) : q.EnqueueBatch(views);
        if (!index) {
          std::fprintf(stderr, "enqueue: %s\n", index.error().Text().c_str());
          std::_Exit(4);
        }
        for (uint64_t i = 0; i < perAppend; ++i) {
          uint64_t* rec = words + 1 + 3 * (slot + i);
          rec[0] = static_cast<uint64_t>(*index + static_cast<int64_t>(i));
          rec[1] = tag + i;
          std::atomic_ref<uint64_t>(rec[2]).store(~(tag + i), std::memory_order_release);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
}
