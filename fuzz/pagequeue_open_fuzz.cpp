// Fuzzes the page-file queue opened on a damaged directory. The input builds
// the front page, the meta page, three index pages and three data pages, each
// of any length and content (or with plausible counters and index items, so
// that deeper states are reached), and may open the queue with a sync log,
// whose file it builds too (raw bytes, or records whose check words hold, so
// that the writing back at Open runs); the queue is opened with small pages and,
// when Open accepts the directory, a sequence of appends, takes, settles and
// collections chosen by the input runs on it; then it is closed and opened
// again. Beyond not crashing or reading outside a mapping (ASan, UBSan),
// every input must keep these promises:
//   - every refusal carries a message;
//   - takes hand out consecutive indexes from the stored front on;
//   - the stored front never moves back, never passes the take position, and
//     the take position never passes the head;
//   - the front page holds what FrontIndex said, so a reopened queue starts
//     there;
//   - an item appended during the run comes back byte for byte when taken
//     (unless a collection ran, which trusts the damaged index items).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pagequeue/checksum.h"
#include "pagequeue/filequeue.h"

namespace {

using kestrel::Error;
using kestrel::pagequeue::FileQueue;
using kestrel::pagequeue::Options;

constexpr int64_t kDataPageSize = 64;
constexpr int64_t kItemsPerPageLog2 = 2;  // four 32-byte index items per index page
constexpr int kPages = 3;
constexpr int64_t kNoWrap = int64_t{1} << 62;  // heads below this cannot wrap in a run

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// In memory where possible: every new page is synced once, which a disk
// makes slow and a tmpfs makes free.
const std::string& scratch() {
  static const std::string dir = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "pagequeue-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    return tmpl;
  }();
  return dir;
}

void putBig(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A counter: raw bytes of any length, or eight bytes of a small value.
std::string counter(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 12));
  std::string out;
  putBig(out, in.ConsumeIntegralInRange<uint64_t>(0, 20), 8);
  return out;
}

// An index page: raw bytes, or index items with small page numbers,
// offsets and lengths, cut to a fuzzed length.
std::string indexPage(FuzzedDataProvider& in) {
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 160);
  if (in.ConsumeBool()) return in.ConsumeBytesAsString(length);
  std::string out;
  while (out.size() < length && in.remaining_bytes() > 0) {
    putBig(out, in.ConsumeIntegralInRange<uint64_t>(0, kPages), 8);
    putBig(out, in.ConsumeIntegralInRange<uint32_t>(0, 80), 4);
    putBig(out, in.ConsumeIntegralInRange<uint32_t>(0, 80), 4);
    out.append(16, '\0');
  }
  out.resize(length, '\0');
  return out;
}

constexpr int64_t kSyncLogSize = 8192;

// A sync log: raw bytes, or a record in either of its two blocks, each with
// a few plausible items (as index items the queue could have written) and a
// check word that holds unless the input says otherwise.
std::string syncLog(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, kSyncLogSize));
  std::string out;
  for (int block = 0; block < 2; ++block) {
    out.resize(static_cast<size_t>(block) * 4096, '\0');
    if (!in.ConsumeBool()) continue;
    std::string body;  // from the lap on
    putBig(body, in.ConsumeIntegralInRange<uint64_t>(1, 3), 8);
    putBig(body, in.ConsumeIntegralInRange<uint64_t>(0, 20), 8);
    const int count = in.ConsumeIntegralInRange<int>(1, 3);
    std::string items;
    for (int i = 0; i < count; ++i) {
      const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 30));
      putBig(items, in.ConsumeIntegralInRange<uint64_t>(0, kPages), 8);
      putBig(items, in.ConsumeIntegralInRange<uint32_t>(0, 70), 4);
      putBig(items, in.ConsumeBool() ? bytes.size() : in.ConsumeIntegral<uint32_t>(), 4);
      items.append(16, '\0');
      items += bytes;
    }
    putBig(body, static_cast<uint64_t>(count), 4);
    putBig(body, 8 + body.size() + 4 + items.size(), 4);
    body += items;
    std::string record;
    putBig(record, 0x4B53594C, 4);
    uint32_t crc = kestrel::pagequeue::Crc32c(body.data(), body.size());
    if (in.ConsumeBool()) crc ^= 1;
    putBig(record, crc, 4);
    record += body;
    out += record.substr(0, 4096);
  }
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds the queue directory; a page may be left out.
void buildQueue(FuzzedDataProvider& in, const std::string& q) {
  for (const char* sub : {"/index", "/data", "/meta_data", "/front_index"}) {
    std::filesystem::create_directories(q + sub);
  }
  if (in.ConsumeBool()) writeFile(q + "/front_index/page-0.dat", counter(in));
  if (in.ConsumeBool()) writeFile(q + "/meta_data/page-0.dat", counter(in) + counter(in));
  for (int p = 0; p < kPages; ++p) {
    if (in.ConsumeBool()) writeFile(q + "/index/page-" + std::to_string(p) + ".dat", indexPage(in));
  }
  for (int p = 0; p < kPages; ++p) {
    if (in.ConsumeBool()) {
      writeFile(q + "/data/page-" + std::to_string(p) + ".dat",
                in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 80)));
    }
  }
  if (in.ConsumeBool()) writeFile(q + "/sync_log.dat", syncLog(in));
}

Options smallPages(bool withLog) {
  Options o;
  o.DataPageSize = kDataPageSize;
  o.IndexItemsPerPage = kItemsPerPageLog2;
  o.SyncedFront = withLog;
  o.SyncLogSize = withLog ? kSyncLogSize : 0;
  return o;
}

void refusedWithAMessage(const Error& err, const char* op) {
  if (err) check(!err.Text().empty(), std::string(op) + " refused without a message");
}

void run(FuzzedDataProvider& in, FileQueue& q) {
  const bool noWrap = q.HeadIndex() < kNoWrap;
  std::map<int64_t, std::string> appended;  // our items, by index
  std::vector<int64_t> out;                 // taken, not settled
  bool collected = false;
  int64_t lastFront = q.FrontIndex();
  int64_t take = lastFront;  // an opened queue takes from its stored front on

  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        std::string item = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
        kestrel::Result<int64_t> index = q.Enqueue(item);
        refusedWithAMessage(index.error(), "Enqueue");
        if (index) appended[*index] = item;
        break;
      }
      case 1:
        q.TakeBatch(in.ConsumeIntegralInRange<int64_t>(1, 4),
                    [&](int64_t index, std::string_view bytes, const Error& err) {
                      refusedWithAMessage(err, "TakeBatch");
                      if (noWrap) check(index == take, "a take skipped or repeated an index");
                      take = index == std::numeric_limits<int64_t>::max() ? 0 : index + 1;
                      out.push_back(index);
                      auto ours = appended.find(index);
                      if (ours != appended.end() && !collected && noWrap) {
                        check(!err, "an item appended in this run could not be read: " + err.Text());
                        check(bytes == ours->second, "an item appended in this run came back changed");
                      }
                    });
        break;
      case 2:
        if (!out.empty()) {
          const size_t k = in.ConsumeIntegralInRange<size_t>(0, out.size() - 1);
          q.Settle(out[k]);
          out.erase(out.begin() + static_cast<long>(k));
        } else {
          q.Settle(in.ConsumeIntegral<int64_t>());  // not out: nothing happens
        }
        break;
      case 3:
        refusedWithAMessage(q.Gc(), "Gc");
        collected = true;
        break;
    }
    if (noWrap) {
      const int64_t front = q.FrontIndex(), head = q.HeadIndex();
      check(front >= lastFront, "the stored front moved back");
      check(front <= take, "the stored front passed the take position");
      check(take <= head, "the take position passed the head");
      check(q.Size() == head - front, "Size is not head - stored front");
      lastFront = front;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string q = scratch() + "/q";
  std::filesystem::remove_all(q);
  buildQueue(in, q);
  const bool withLog = in.ConsumeBool();

  int64_t front = -1;
  {
    FileQueue queue;
    Error err = queue.Open(scratch(), "q", smallPages(withLog));
    refusedWithAMessage(err, "Open");
    if (err) return 0;
    run(in, queue);
    front = queue.FrontIndex();
    queue.Close();
  }
  // What the front page holds is where the next run starts.
  FileQueue again;
  Error err = again.Open(scratch(), "q", smallPages(withLog));
  refusedWithAMessage(err, "Open again");
  if (!err) {
    // With a sync log the front page holds the front of the last sync, which
    // a page that Close could not sync leaves behind.
    check(again.FrontIndex() == front || front > again.HeadIndex() || (withLog && again.FrontIndex() < front),
          "the reopened queue does not start at the stored front");
    again.TakeBatch(1, [&](int64_t index, std::string_view, const Error&) {
      check(index == again.FrontIndex(), "a reopened queue has items out");
    });
  }
  return 0;
}
