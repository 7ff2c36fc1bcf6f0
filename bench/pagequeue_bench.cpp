// Page-file queue: append and take rates for 300-byte items, open time with
// many items waiting, collection time, and a flush under each way of
// syncing. The baseline copies the same items
// into a shared mapping of a data page's size with memcpy (no queue at all).
//
// Queues live in the system's temporary directory and are deleted after each
// benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/sys/fd.h"
#include "kit/sys/mapping.h"
#include "pagequeue/filequeue.h"

namespace {

using kestrel::pagequeue::FileQueue;
using kestrel::pagequeue::Options;
using kestrel::sys::Fd;
using kestrel::sys::Mapping;

constexpr size_t kItemSize = 300;
constexpr int64_t kDataPageSize = 5 * 1024 * 1024;  // the service's options
constexpr int64_t kAppendsPerThread = 1'000'000;

Options serviceOptions() {
  Options o;
  o.DataPageSize = kDataPageSize;
  o.IndexItemsPerPage = 17;
  return o;
}

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pq-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A scratch queue directory, removed afterwards.
struct Scratch {
  std::string dir = makeTempDir();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string item(size_t size = kItemSize) { return std::string(size, 'x'); }

// Baseline: memcpy of 300-byte items into a shared file mapping of one data
// page, wrapping around at its end. Each thread has its own mapping.
void BM_Baseline_MemcpyIntoMapping(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.dir + "/page";
  const Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid() || ::ftruncate(file.get(), kDataPageSize) != 0) {
    state.SkipWithError("cannot create the page file");
    return;
  }
  void* mapped = ::mmap(nullptr, kDataPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (mapped == MAP_FAILED) {
    state.SkipWithError("cannot map the page file");
    return;
  }
  const Mapping mapping(mapped, kDataPageSize);
  uint8_t* page = mapping.data();
  std::memset(page, 0, kDataPageSize);  // fault every page in, as a queue page is
  const std::string data = item();
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + kItemSize > static_cast<size_t>(kDataPageSize)) offset = 0;
    std::memcpy(page + offset, data.data(), kItemSize);
    benchmark::ClobberMemory();
    offset += kItemSize;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kItemSize));
}
BENCHMARK(BM_Baseline_MemcpyIntoMapping)->Threads(1)->Threads(2)->UseRealTime();

// Second baseline, the floor of any page-file append: memcpy into fresh
// shared file mappings, a new 5 MiB file (fallocate, mmap, prefault) whenever
// one is full, as the queue's pages are made. No index, no counters, no locks.
void BM_Baseline_MemcpyIntoFreshPages(benchmark::State& state) {
  Scratch scratch;
  const std::string data = item();
  Mapping mapping;
  uint8_t* page = nullptr;
  size_t offset = kDataPageSize;
  int files = 0;
  auto next = [&] {
    const std::string path = scratch.dir + "/page-" + std::to_string(files++);
    const Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid() || ::fallocate(file.get(), 0, 0, kDataPageSize) != 0) std::abort();
    void* mapped = ::mmap(nullptr, kDataPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) std::abort();
    mapping = Mapping(mapped, kDataPageSize);  // the full page goes
    page = mapping.data();
    ::madvise(page, kDataPageSize, MADV_POPULATE_WRITE);
    offset = 0;
  };
  for (auto _ : state) {
    if (offset + kItemSize > static_cast<size_t>(kDataPageSize)) next();
    std::memcpy(page + offset, data.data(), kItemSize);
    benchmark::ClobberMemory();
    offset += kItemSize;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kItemSize));
}
BENCHMARK(BM_Baseline_MemcpyIntoFreshPages)->Iterations(kAppendsPerThread)->UseRealTime();

// One queue shared by the threads of a multi-threaded run.
std::unique_ptr<Scratch> gScratch;
std::unique_ptr<FileQueue> gQueue;

void openShared(int64_t prefill) {
  gScratch = std::make_unique<Scratch>();
  gQueue = std::make_unique<FileQueue>();
  if (gQueue->Open(gScratch->dir, "q", serviceOptions())) std::abort();
  const std::string data = item();
  for (int64_t i = 0; i < prefill; ++i) {
    if (!gQueue->Enqueue(data)) std::abort();
  }
}

void closeShared() {
  gQueue.reset();
  gScratch.reset();
}

// Appends, including the creation of every new page (zero fill and sync)
// that the appends run into.
void BM_Enqueue(benchmark::State& state) {
  if (state.thread_index() == 0) openShared(0);
  const std::string data = item();
  for (auto _ : state) {
    if (!gQueue->Enqueue(data)) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kItemSize));
  if (state.thread_index() == 0) closeShared();
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(2)->Iterations(kAppendsPerThread)->UseRealTime();

// The delivery side as the service drives it: one thread takes range(0)
// items at once, copies each out (into a string that keeps its capacity, as
// the delivery task's batch does) and settles it at once. 1 M items are
// appended beforehand; an iteration is one batch.
void BM_TakeBatchAndSettle(benchmark::State& state) {
  openShared(kAppendsPerThread);
  const int64_t batch = state.range(0);
  std::string copy;
  std::vector<int64_t> indexes;
  indexes.reserve(static_cast<size_t>(batch));
  int64_t taken = 0;
  for (auto _ : state) {
    indexes.clear();
    const int64_t n = gQueue->TakeBatch(batch, [&](int64_t index, std::string_view bytes, const kestrel::Error& err) {
      if (err) state.SkipWithError("take failed");
      copy.assign(bytes);
      benchmark::DoNotOptimize(copy.data());
      indexes.push_back(index);
    });
    if (n != batch) state.SkipWithError("the queue ran dry");
    for (int64_t index : indexes) gQueue->Settle(index);
    taken += n;
  }
  state.SetItemsProcessed(taken);
  state.SetBytesProcessed(taken * static_cast<int64_t>(kItemSize));
  closeShared();
}
BENCHMARK(BM_TakeBatchAndSettle)->Arg(1)->Iterations(kAppendsPerThread)->UseRealTime();
BENCHMARK(BM_TakeBatchAndSettle)->Arg(256)->Iterations(kAppendsPerThread / 256)->UseRealTime();

// The settle rule's cost: every item is taken and settled later, range(0)
// items staying out at a time, as sends in flight do. With range(1) = 0
// they settle in take order, with 1 in random order (the stored front moves
// only over runs of settled items). One thread, one item per take; the
// baseline is BM_TakeBatchAndSettle/1, which settles each item at once.
void BM_TakeThenSettle(benchmark::State& state) {
  openShared(kAppendsPerThread);
  const size_t window = static_cast<size_t>(state.range(0));
  const bool shuffled = state.range(1) != 0;
  std::vector<int64_t> out;
  out.reserve(window + 1);
  std::minstd_rand rng(7);
  size_t oldest = 0;  // in take order: the next of `out` to settle
  std::string copy;
  for (auto _ : state) {
    int64_t index = -1;
    gQueue->TakeBatch(1, [&](int64_t i, std::string_view bytes, const kestrel::Error& err) {
      if (err) state.SkipWithError("take failed");
      copy.assign(bytes);
      benchmark::DoNotOptimize(copy.data());
      index = i;
    });
    if (index < 0) state.SkipWithError("the queue ran dry");
    if (out.size() < window) {
      out.push_back(index);
      continue;
    }
    const size_t k = shuffled ? rng() % window : oldest;
    gQueue->Settle(out[k]);
    out[k] = index;
    oldest = (oldest + 1) % window;
  }
  for (int64_t i : out) gQueue->Settle(i);
  if (gQueue->FrontIndex() != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("items left unsettled");
  }
  state.SetItemsProcessed(state.iterations());
  closeShared();
}
BENCHMARK(BM_TakeThenSettle)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({1000, 1})
    ->Iterations(kAppendsPerThread)
    ->UseRealTime();

// Open with items waiting: range(0) items of range(1) bytes. The queue is
// written once; every iteration opens and closes it, and only Open is timed.
void BM_OpenWithWaiting(benchmark::State& state) {
  Scratch scratch;
  {
    FileQueue q;
    if (q.Open(scratch.dir, "q", serviceOptions())) std::abort();
    const std::string data = item(static_cast<size_t>(state.range(1)));
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (!q.Enqueue(data)) std::abort();
    }
  }
  for (auto _ : state) {
    FileQueue q;
    const auto start = std::chrono::steady_clock::now();
    if (q.Open(scratch.dir, "q", serviceOptions())) state.SkipWithError("open failed");
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (q.Size() != state.range(0)) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_OpenWithWaiting)
    ->Args({1'000'000, 300})
    ->Args({10'000'000, 32})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Gc after range(0) items of 300 bytes were appended, taken and settled: it deletes
// every page but the last ones. Only Gc is timed.
void BM_Gc(benchmark::State& state) {
  const std::string data = item();
  int64_t deleted = 0;
  for (auto _ : state) {
    Scratch scratch;
    FileQueue q;
    if (q.Open(scratch.dir, "q", serviceOptions())) std::abort();
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (!q.Enqueue(data)) std::abort();
    }
    for (int64_t taken = 0; taken < state.range(0);) {
      const int64_t n = q.TakeBatch(4096, [](int64_t, std::string_view, const kestrel::Error&) {});
      if (n == 0) std::abort();
      for (int64_t i = taken; i < taken + n; ++i) q.Settle(i);
      taken += n;
    }
    const auto before = std::distance(std::filesystem::directory_iterator(scratch.dir + "/q/data"),
                                      std::filesystem::directory_iterator());
    const auto start = std::chrono::steady_clock::now();
    if (q.Gc()) state.SkipWithError("gc failed");
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    deleted += before - std::distance(std::filesystem::directory_iterator(scratch.dir + "/q/data"),
                                      std::filesystem::directory_iterator());
  }
  state.counters["data_pages_deleted"] =
      benchmark::Counter(static_cast<double>(deleted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Gc)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A flush of the group commit under buffer.sync always, as the service's
// load makes it: 34 appends of 250 bytes (the requests per flush of the push
// benchmark), then SyncAppends, through the page files (range(0) = 0: the
// item bytes and index items synced together, then the head) or through a
// 32 MiB sync log (1: one record, O_DIRECT and O_DSYNC; a full log syncs the
// page files and starts over). The CPU time is this thread's only.
void BM_Flush(benchmark::State& state) {
  Scratch scratch;
  Options o = serviceOptions();
  o.SyncedFront = true;
  o.SyncLogSize = state.range(0) == 1 ? int64_t{32} << 20 : 0;
  FileQueue q;
  if (q.Open(scratch.dir, "q", o)) std::abort();
  const std::string data = item(250);
  for (auto _ : state) {
    for (int i = 0; i < 34; ++i) {
      if (!q.Enqueue(data)) state.SkipWithError("enqueue failed");
    }
    if (!q.SyncAppends()) state.SkipWithError("sync failed");
  }
  state.SetItemsProcessed(state.iterations() * 34);
}
BENCHMARK(BM_Flush)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
