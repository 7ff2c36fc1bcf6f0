// Tests of the rejected-record store: where each kind of item lands and
// that it reads back to the same datum, the notes, a write that fails
// half-way, and many threads keeping at once across many files.
#include "internal/rejected/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/event/event.h"
#include "internal/failover/linereader.h"

namespace kestrel::rejected {
namespace {

using event::Event;

// The store's line limit is the replay's (a header-only constant of the
// replay; the store cannot depend on the replay, which depends on it).
static_assert(kMaxReplayLine == failover::LineReader::kMaxLine);

// The two longs come first, so a datum of just two one-byte numbers reads up to "an" and ends
// there; the "another schema" case relies on that order. The float and the strings allow values
// that JSON cannot carry back unchanged.
const char* const kSchema = R"({"type":"record","name":"E","fields":[
  {"name":"aa","type":"long"},{"name":"ab","type":"long"},{"name":"an","type":"float"},
  {"name":"x","type":"string","default":"d"},{"name":"ah","type":"string"},{"name":"ao","type":"string"}]})";

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it picks over the X's, so it needs a buffer of its own that it may
    // change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rejected-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads a file as whole lines. getline would return an unfinished last line like any other, so the
// text's last byte is checked first. A file that is empty or cannot be opened gives no lines,
// which the callers' counts then show.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends inside a line";
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

// The files of the directory with this suffix, in name order.
std::vector<std::string> filesEnding(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(entry.path().string());
  }
  // A directory is listed in no set order. Sorted by name, the files stand by reason and then by
  // the time in their stem, which lets callers index into the result.
  std::sort(out.begin(), out.end());
  return out;
}

// Decodes independently of the store's encoder: each character adds 6 bits, and four make 3 bytes.
// The tail is cut by its length: 2 characters hold 12 bits, of which 4 are padding, and 3 hold 18,
// of which 2 are. "AgQ=" gives 0, 32, 16, so bits is 2064; shifted by 10 it is 2, by 2 its low
// byte is 4: the bytes 02 04.
std::string base64Decode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c == '=' ? nullptr : std::strchr(digits, c);
    if (at == nullptr) break;
    bits = bits << 6 | static_cast<uint32_t>(at - digits);
    if (++count % 4 == 0) {
      for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
      bits = 0;
    }
  }
  if (count % 4 == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count % 4 == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Holds the directory and the codec for each test. The store keeps only a pointer to the codec;
// the tests hold their stores in local variables, which are gone before these members are
// destroyed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<const avro::Codec>> c = avro::Codec::Compile(kSchema);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    codec_ = std::move(*c);
  }

  std::unique_ptr<Store> open(uint64_t maxFileBytes = 64ULL << 20) {
    // Neither "buffer" nor "rejected" exists in the new temporary directory, so New has to make
    // both levels.
    Result<std::unique_ptr<Store>> s = Store::New({dir_.Path() + "/buffer/rejected", codec_.get(), maxFileBytes});
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // ASSERT cannot be used in a function that returns a value, so a failure comes back as null
    // and each caller asserts on that.
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string storeDir() const { return dir_.Path() + "/buffer/rejected"; }

  std::string datum(const Event& e) const {
    std::string out;
    EXPECT_FALSE(codec_->Write(e, &out)) << e.String();
    return out;
  }

  TempDir dir_;
  std::unique_ptr<const avro::Codec> codec_;
};

// The id goes into UserID, by which the tests recognise an item after reading it back. 0.25 is
// exact in binary, so the cost survives its decimal form unchanged.
Event someEvent(int64_t id) {
  Event e;
  e.DateTime = 1700000000;
  e.UserID = id;
  e.CostEUR = 0.25f;
  e.Country = "FR";
  e.SessionID = "s-" + std::to_string(id);
  return e;
}

TEST_F(StoreTest, KeepsEachItemWhereItCanBeSentAgain) {
  Event nan = someEvent(2);
  nan.CostEUR = std::nanf("");
  Event negativeZero = someEvent(3);
  // Compares equal to 0 but has another sign bit. The store compares datum bytes, so this item is
  // a .json line only if the JSON form keeps the sign.
  negativeZero.CostEUR = -0.0f;
  Event huge = someEvent(4);
  huge.SiteHostname.assign(70000, 'h');  // the schema has no "ai": not in the datum
  // This alone makes the line too long: 70000 characters plus 137 for the rest is the 70137 in the
  // expected note, above the 65536 that the replay reads with the line's end.
  huge.SessionID.assign(70000, 's');
  Event invalidText = someEvent(5);
  // The byte 0xff occurs in no valid UTF-8 text, so the JSON form cannot return this datum.
  invalidText.Country = "\xff";
  const struct {
    const char* label;
    std::string item;
    const char* unreadable;  // null: kept as a failover line; else why, as the note quotes it
  } cases[] = {
      {"plain", datum(someEvent(1)), nullptr},
      {"negative zero", datum(negativeZero), nullptr},
      {"not a number", datum(nan), "its JSON form does not give the same datum"},
      {"invalid UTF-8", datum(invalidText), "its JSON form does not give the same datum"},
      {"too long for the replay", datum(huge), "its JSON form is 70137 bytes long, more than the replay reads"},
      {"another schema", std::string("\x02\x04", 2),
       R"(the schema does not read it: field \"an\" at byte 2: the datum ends early)"},
      {"nothing", "", R"(the schema does not read it: field \"aa\" at byte 0: the datum ends early)"},
  };
  std::unique_ptr<Store> store = open();
  ASSERT_NE(store, nullptr);
  for (const auto& c : cases) {
    ASSERT_FALSE(store->Keep(c.item, "too_large", "Broker: Message size too large")) << c.label;
  }

  const std::vector<std::string> jsonFiles = filesEnding(storeDir(), ".json");
  const std::vector<std::string> datumFiles = filesEnding(storeDir(), ".datums");
  const std::vector<std::string> logFiles = filesEnding(storeDir(), ".log");
  // One reason, one store and a limit far above these sizes mean a single stem, so there is one
  // file of each kind.
  ASSERT_EQ(jsonFiles.size(), 1u);
  ASSERT_EQ(datumFiles.size(), 1u);
  ASSERT_EQ(logFiles.size(), 1u);
  const std::string stem = std::filesystem::path(jsonFiles[0]).stem().string();
  EXPECT_TRUE(stem.starts_with("too_large-")) << stem;
  EXPECT_EQ(std::filesystem::path(datumFiles[0]).stem().string(), stem);
  const std::vector<std::string> json = readLines(jsonFiles[0]);
  const std::vector<std::string> datums = readLines(datumFiles[0]);
  const std::vector<std::string> notes = readLines(logFiles[0]);
  ASSERT_EQ(notes.size(), std::size(cases));

  size_t inJSON = 0;
  size_t inDatums = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string file;
    size_t line = 0;
    if (c.unreadable == nullptr) {
      ASSERT_LT(inJSON, json.size()) << c.label;
      Event back;
      Error err = event::DecodeEventInto(json[inJSON], &back);
      ASSERT_FALSE(err) << c.label << ": " << err.Text();
      EXPECT_EQ(datum(back), c.item) << c.label;
      file = stem + ".json";
      line = ++inJSON;
    } else {
      ASSERT_LT(inDatums, datums.size()) << c.label;
      // For the empty item the line is empty too, yet it is still there and counted.
      EXPECT_EQ(base64Decode(datums[inDatums]), c.item) << c.label;
      file = stem + ".datums";
      line = ++inDatums;
      // The closing brace in the pattern shows that the cause is the last field of the note.
      EXPECT_NE(notes[i].find(",\"unreadable\":\"" + std::string(c.unreadable) + "\"}"), std::string::npos)
          << c.label << ": " << notes[i];
    }
    const std::string where = ",\"reason\":\"too_large\",\"detail\":\"Broker: Message size too large\",\"bytes\":" +
                              std::to_string(c.item.size()) + ",\"file\":\"" + file +
                              "\",\"line\":" + std::to_string(line);
    EXPECT_NE(notes[i].find(where), std::string::npos) << c.label << ": " << notes[i];
    EXPECT_TRUE(notes[i].starts_with("{\"time_ns\":")) << notes[i];
  }
  // Both files are used up, so neither holds a line that no case accounts for.
  EXPECT_EQ(inJSON, json.size());
  EXPECT_EQ(inDatums, datums.size());

  // An independent base64 reader gives the same bytes.
  FILE* p = ::popen(("head -n 1 " + datumFiles[0] + " | base64 -d").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  // fgetc's result stays an int so that a byte 0xff is not taken for EOF.
  for (int ch; (ch = std::fgetc(p)) != EOF;) decoded.push_back(static_cast<char>(ch));
  EXPECT_EQ(::pclose(p), 0);
  // The third case, the not-a-number one, is the first that goes to .datums.
  EXPECT_EQ(decoded, cases[2].item);
}

TEST_F(StoreTest, ReasonBecomesAFileNameWordAndEachStoreStartsItsOwnFiles) {
  std::unique_ptr<Store> first = open();
  ASSERT_NE(first, nullptr);
  // Capitals are lowered, and the space and each byte of "/../" become "_", so the reason cannot
  // lead out of the directory: "policy_violation____x".
  ASSERT_FALSE(first->Keep(datum(someEvent(1)), "Policy Violation/../x", ""));
  ASSERT_FALSE(first->Keep(datum(someEvent(2)), "", ""));
  first.reset();
  // Stems are known only to the store object that started them, so the second store starts new
  // files for "unknown" although the first one's are still there.
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_FALSE(second->Keep(datum(someEvent(3)), "", ""));
  std::vector<std::string> names;
  for (const std::string& path : filesEnding(storeDir(), ".json")) {
    names.push_back(std::filesystem::path(path).stem().string());
    EXPECT_EQ(readLines(path).size(), 1u) << path;
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with("policy_violation____x-")) << names[0];
  EXPECT_TRUE(names[1].starts_with("unknown-")) << names[1];
  EXPECT_TRUE(names[2].starts_with("unknown-")) << names[2];
}

// Resending moves a file away; what the store keeps later goes to a new
// file, and the moved one holds just what it held.
TEST_F(StoreTest, FileMovedAwayIsNotWrittenAgain) {
  std::unique_ptr<Store> store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_FALSE(store->Keep(datum(someEvent(1)), "too_large", ""));
  const std::vector<std::string> before = filesEnding(storeDir(), ".json");
  ASSERT_EQ(before.size(), 1u);
  std::filesystem::create_directories(dir_.Path() + "/failover/resend-1");
  const std::string moved = dir_.Path() + "/failover/resend-1/fail.json";
  // A rename keeps the inode, so the store's open descriptor now leads to the moved file. The next
  // Keep finds the old name gone and takes a new stem before it writes, so this item is not kept
  // twice.
  std::filesystem::rename(before[0], moved);
  ASSERT_FALSE(store->Keep(datum(someEvent(2)), "too_large", ""));
  const std::vector<std::string> after = filesEnding(storeDir(), ".json");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  const std::vector<std::string> movedLines = readLines(moved);
  const std::vector<std::string> newLines = readLines(after[0]);
  ASSERT_EQ(movedLines.size(), 1u);
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_EQ(event::DecodeEvent(movedLines[0])->UserID, 1);
  EXPECT_EQ(event::DecodeEvent(newLines[0])->UserID, 2);
}

TEST_F(StoreTest, RefusesWhatItCannotMake) {
  // A regular file in place of the parent directory makes mkdir fail. The temporary stream is
  // closed at the end of the statement, so the file is there before New runs.
  std::ofstream(dir_.Path() + "/buffer") << "a file where the buffer's directory should be";
  Result<std::unique_ptr<Store>> s = Store::New({storeDir(), codec_.get()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "could not create rejected records folder " + storeDir() + ": mkdir " + storeDir() + ": not a directory");
  EXPECT_FALSE(Store::New({storeDir() + "2", nullptr}).ok());
}

// A write past the file-size limit fails half-way: the error comes back,
// the file keeps only whole lines, and the next item is kept after them.
TEST_F(StoreTest, FailedWriteLeavesOnlyWholeLines) {
  std::unique_ptr<Store> store = open();
  ASSERT_NE(store, nullptr);
  Event big = someEvent(2);
  big.SessionID.assign(6000, 'b');
  const std::string small1 = datum(someEvent(1));
  const std::string large = datum(big);
  const std::string small3 = datum(someEvent(3));
  // The child's memory is its own, so the error text has to come back through a pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The limit holds for a whole process, and a lowered hard limit cannot simply be raised again,
  // so only a child takes it. The child ends with _exit, which runs no destructors and so leaves
  // the directory for the parent to read.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // At 4096 bytes the small lines fit and the line of more than 6000 does not: its write stops
    // at the limit and the next one fails with EFBIG. SIGXFSZ is ignored because it would end the
    // process by default.
    const rlimit limit{4096, 4096};
    // Each failed expectation sets its own bit, so one exit status can tell of several.
    int status = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 8;
    if (store->Keep(small1, "too_large", "first")) status |= 1;
    Error err = store->Keep(large, "too_large", "second");
    if (!err) status |= 2;
    if (store->Keep(small3, "too_large", "third")) status |= 4;
    (void)!::write(report[1], err.Text().data(), err.Text().size());
    ::_exit(status);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  // Reads until every write end is closed: the parent's copy was closed above, the child's closes
  // with its exit.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: first refused, 2: second kept, 4: third refused, 8: no limit";
  const std::vector<std::string> jsonFiles = filesEnding(storeDir(), ".json");
  ASSERT_EQ(jsonFiles.size(), 1u);
  EXPECT_EQ(text, "write " + jsonFiles[0] + ": file too large");
  const std::vector<std::string> lines = readLines(jsonFiles[0]);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> back;
  for (const std::string& line : lines) {
    Event e;
    ASSERT_FALSE(event::DecodeEventInto(line, &e)) << line;
    back.push_back(datum(e));
  }
  // The third item directly follows the first, so the part of the second that had been written was
  // cut off.
  EXPECT_EQ(back, (std::vector<std::string>{small1, small3}));
  const std::vector<std::string> notes = readLines(filesEnding(storeDir(), ".log").at(0));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].find(R"("detail":"third","bytes":)"), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find(R"("line":2)"), std::string::npos) << notes[1];
}

// Threads keep at once, into small files that roll over often: every item
// is found exactly once, readable ones as lines and the others as datums.
TEST_F(StoreTest, ManyThreadsLoseNoItem) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  constexpr uint64_t kMaxFile = 2048;
  std::unique_ptr<Store> store = open(kMaxFile);
  ASSERT_NE(store, nullptr);
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids run from 0 to 799 without repeats. Odd and even ones get different reasons, so two
        // stems are being written in turn.
        const int64_t id = t * kEach + i;
        std::string item = datum(someEvent(id));
        if (id % 7 == 0) item.push_back('\x01');  // a trailing byte: the schema does not read it
        if (store->Keep(item, id % 2 ? "too_large" : "invalid_record", "")) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  std::map<int64_t, int> seen;
  size_t notes = 0;
  for (const std::string& path : filesEnding(storeDir(), ".json")) {
    const std::vector<std::string> lines = readLines(path);
    // A .json file ends before the line that would pass the limit. A .log ends only once it has
    // reached it, so its last note may go over, and it is not held to this check.
    EXPECT_LE(std::filesystem::file_size(path), kMaxFile) << path;
    for (const std::string& line : lines) {
      Event e;
      ASSERT_FALSE(event::DecodeEventInto(line, &e)) << line;
      ++seen[e.UserID];
    }
  }
  for (const std::string& path : filesEnding(storeDir(), ".datums")) {
    for (const std::string& line : readLines(path)) {
      std::string item = base64Decode(line);
      ASSERT_FALSE(item.empty());
      // Takes off the byte added above, after which the codec reads the datum again.
      item.pop_back();
      Event e;
      ASSERT_FALSE(codec_->Read(item, &e)) << line;
      EXPECT_EQ(e.UserID % 7, 0);
      ++seen[e.UserID];
    }
  }
  for (const std::string& path : filesEnding(storeDir(), ".log")) notes += readLines(path).size();
  EXPECT_EQ(notes, static_cast<size_t>(kThreads * kEach));
  // 800 different ids, each seen once, rule out both a lost item and one kept twice.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  // Without rolling over there would be two .json files, one per reason; more than four show that
  // the limit took effect.
  EXPECT_GT(filesEnding(storeDir(), ".json").size(), 4u);
}

}  // namespace
}  // namespace kestrel::rejected
