// Transactor: what each transaction carried, read from a scripted Kafka
// side, and what the buffer saw settled: ranges commit in order after a
// Persist and settle only once committed, items a committed transaction
// carried before the start are settled unsent, an abort sends the same
// range again, a commit to retry is called again, a fatal answer ends every
// call, records refused for good are set aside (at once, or alone after a
// report refused them in a range), and the stop commits what is held or
// gives it up.
#include "internal/dispatcher/transactor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "internal/buffer/fake_buffer.h"
#include "kit/sys/fd.h"

namespace kestrel::dispatcher {
namespace {

using namespace std::chrono_literals;
using producer::TxnResult;
using producer::TxnState;

// Used both for a refusal during the send and for one in a report. The scenarios below expect it
// to count as final for the record, so that the record is set aside or isolated and not just sent
// again.
constexpr int kTooLarge = RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE;
constexpr char kOther[] = "fedcba9876543210fedcba9876543210";  // another buffer's identity

// The Kafka side: one journal line per transaction, naming each record
// sent (`v!`: refused at once; `[v]`: by ProduceAlone, which may send
// outside the transaction), the progress added and how the commit or abort
// went. Records are reported when the transaction commits or aborts, from a
// thread of their own, as the client's flush would; a failed report makes
// the commit answer kAbort, as the client's does.
class FakeKafka final : public producer::KafkaProducer, public producer::Transactional {
 public:
  // Keeps a reference and reads the buffer's identity, settled items and Persist count while the
  // transactor runs, so the buffer must outlive this object. It must also be the buffer given to
  // the transactor, or the settled counts in the journal mean nothing.
  explicit FakeKafka(buffer::FakeBuffer& b) : buffer_(b) {}

  // The script, set before the transactor is made. Codes per value for its
  // next sends (0: accepted, delivered), answers per call (then kDone).
  std::map<std::string, std::deque<int>> atOnce;
  // A send takes one code from here even when atOnce refuses it, because start() reads both
  // scripts. A value scripted in both maps therefore uses up a report code on its refused send.
  std::map<std::string, std::deque<int>> reports;
  std::deque<TxnState> inits;
  // Taken only by a commit whose records were all delivered. A failed report answers kAbort first
  // and leaves the next scripted answer in place.
  std::deque<TxnState> commits;
  // Outranks `commits`, but not a failed report. Such a commit never reaches end(), so it adds
  // nothing to the line and the journal stays without it.
  bool commitRetriesForever = false;
  // What ReadProgress finds at the start. AddProgress does not write here, it only shows up in the
  // journal line.
  std::map<std::string, producer::Progress> progress;  // by buffer identity

  void ProduceAsync(const logger::Logger& log, std::span<const uint8_t> value, producer::Delivery& done) override {
    const producer::Outgoing one{value, &done};
    ProduceBatch(log, std::span(&one, 1));
  }
  // The sends take one path through start(), so a record looks the same in the journal whether it
  // came singly or in a batch.
  void ProduceBatch(const logger::Logger&, std::span<const producer::Outgoing> sends) override {
    for (const producer::Outgoing& s : sends) start(s, false);
  }
  // The brackets this puts around the value occur in no expected journal, so a transactor that
  // used this call would fail the comparison.
  void ProduceAlone(const logger::Logger&, std::span<const uint8_t> value, std::span<const uint8_t> key,
                    producer::Delivery& done) override {
    start({value, &done, key}, true);
  }
  void PurgeInFlight() override {
    {
      // The lock ends before report(), which takes mu_ itself. Records that were scripted to be
      // delivered now fail with the purge code as well.
      sys::MutexLock lock(mu_);
      ++purges_;
      for (auto& p : pending_) p.second = RD_KAFKA_RESP_ERR__PURGE_QUEUE;
    }
    report();
  }

  TxnResult InitTransactions(std::chrono::milliseconds) override { return answer(inits); }
  // An empty optional means that no progress is known for this identity, which is a success and
  // not an error.
  Result<std::optional<producer::Progress>> ReadProgress(std::string_view identity,
                                                         std::chrono::milliseconds) override {
    sys::MutexLock lock(mu_);
    ++calls_;
    const auto found = progress.find(std::string(identity));
    if (found == progress.end()) return std::optional<producer::Progress>();
    return std::optional<producer::Progress>(found->second);
  }
  TxnResult BeginTransaction() override {
    sys::MutexLock lock(mu_);
    ++calls_;
    // Drops whatever an unfinished transaction left, so a journal line starts with the first
    // record of its own transaction.
    line_.clear();
    return {};
  }
  TxnResult AddProgress(const producer::Progress& p) override {
    sys::MutexLock lock(mu_);
    ++calls_;
    line_ += " next=" + std::to_string(p.next);
    // The mark makes the journal differ from the expected one if progress is ever added under an
    // identity other than this buffer's.
    if (p.buffer != buffer_.Identity()) line_ += "(another buffer)";
    return {};
  }
  TxnResult CommitTransaction(std::chrono::milliseconds) override {
    bool failed = false;
    {
      sys::MutexLock lock(mu_);
      // Read before report(), which empties pending_; afterwards there would be no codes left to
      // look at.
      for (const auto& p : pending_) failed = failed || p.second != 0;
    }
    report();
    // The line stays open, so the abort that must follow lands on it and the journal reads
    // "commit:abort abort" as one transaction.
    if (failed) return end(" commit:abort", TxnState::kAbort, false);
    if (commitRetriesForever) {
      // Keeps the caller's retry loop from spinning, and sleeps without the lock so that the test
      // can still read Line() and Calls().
      std::this_thread::sleep_for(1ms);
      sys::MutexLock lock(mu_);
      ++calls_;
      return {TxnState::kRetry, Error("Local: Timed out", RD_KAFKA_RESP_ERR__TIMED_OUT)};
    }
    TxnState state = TxnState::kDone;
    {
      sys::MutexLock lock(mu_);
      if (!commits.empty()) {
        state = commits.front();
        commits.pop_front();
      }
    }
    // Indexed by the number of the state, so the texts must stay in the order of TxnState's
    // values.
    const char* const said[] = {" commit", " commit:retry", " commit:abort", " commit:fatal"};
    // Only done and fatal close the line. After a retry the next attempt is added to it, which
    // gives "commit:retry commit(settled 0)" for one transaction.
    return end(said[static_cast<int>(state)], state, state == TxnState::kDone || state == TxnState::kFatal);
  }
  TxnResult AbortTransaction(std::chrono::milliseconds) override {
    // The reports run before the abort returns, because the transactor reads its failures and
    // reuses its records only after that.
    report();
    return end(" abort", TxnState::kDone, true);
  }

  std::vector<std::string> Journal() {
    sys::MutexLock lock(mu_);
    return journal_;
  }
  // The records sent in the open transaction so far.
  std::string Line() {
    sys::MutexLock lock(mu_);
    return line_;
  }
  int Calls() {
    sys::MutexLock lock(mu_);
    return calls_;
  }
  int Purges() {
    sys::MutexLock lock(mu_);
    return purges_;
  }

 private:
  void start(const producer::Outgoing& s, bool alone) {
    const std::string v(reinterpret_cast<const char*>(s.value.data()), s.value.size());
    int refused = 0;
    int reported = 0;
    {
      sys::MutexLock lock(mu_);
      // Both codes are taken under the same lock that adds the value to the line, so the order of
      // the line is the order in which the script was used up.
      refused = next(atOnce, v);
      reported = next(reports, v);
      line_ += " " + (alone ? "[" + v + "]" : v) + (refused != 0 ? "!" : "");
      if (refused == 0) pending_.push_back({s.done, reported});
    }
    // Called without the lock, on the sending thread and before the send returns. This is what
    // makes the transactor see the failure as one reported at once. The record never enters
    // pending_, so it gets no second report.
    if (refused != 0) s.done->Delivered(Error("Broker: Message size too large", refused));
  }
  static int next(std::map<std::string, std::deque<int>>& script, const std::string& v) {
    // Looking up an unscripted value adds an empty queue for it, which then reads as code 0,
    // accepted and delivered.
    auto& codes = script[v];
    if (codes.empty()) return 0;
    const int code = codes.front();
    codes.pop_front();
    return code;
  }
  TxnResult answer(std::deque<TxnState>& script) {
    sys::MutexLock lock(mu_);
    ++calls_;
    if (script.empty()) return {};
    const TxnState state = script.front();
    script.pop_front();
    return {state, Error("Local: Timed out", RD_KAFKA_RESP_ERR__TIMED_OUT)};
  }
  // Every pending record's report, from another thread, before the call
  // returns.
  void report() {
    // Swapped out under the lock and delivered without it, so a Delivered callback may call back
    // into this object without a deadlock. The swap also ensures that a record is reported once,
    // even if a commit and a purge both come here.
    std::vector<std::pair<producer::Delivery*, int>> due;
    {
      sys::MutexLock lock(mu_);
      due.swap(pending_);
    }
    // The join keeps the promise that reports are over when the call returns, and it is also
    // needed because the thread uses the local `due` by reference.
    std::thread([&due] {
      for (auto& [done, code] : due) done->Delivered(code == 0 ? Error() : Error("Broker: refused", code));
    }).join();
  }
  TxnResult end(const std::string& said, TxnState state, bool closes) {
    sys::MutexLock lock(mu_);
    ++calls_;
    line_ += said;
    // The text is compared too, since an abort also ends with kDone but must not get the settled
    // count.
    if (state == TxnState::kDone && said == " commit") {
      // Counts what was settled before this commit returned. With a, b, c then d, e the counts are
      // 0 and 3; a range settled too early would raise its own number.
      line_ += "(settled " + std::to_string(buffer_.Settled().size()) + ")";
      // The Persist count must have grown since the last successful commit. If it has not, the
      // range was committed without a Persist and the mark breaks the comparison.
      if (buffer_.Persists() == persistsAtCommit_) line_ += "(not persisted)";
      persistsAtCommit_ = buffer_.Persists();
    }
    // The first character is the space that precedes every piece of the line. It is there even for
    // an empty transaction, since `said` has just been added.
    if (closes) journal_.push_back(line_.substr(1));
    if (state == TxnState::kDone) return {};
    if (state == TxnState::kFatal) return {state, Error("Local: Fatal error", RD_KAFKA_RESP_ERR__FATAL)};
    return {state, Error("Local: Timed out", RD_KAFKA_RESP_ERR__TIMED_OUT)};
  }

  buffer::FakeBuffer& buffer_;
  sys::Mutex mu_;
  std::vector<std::pair<producer::Delivery*, int>> pending_ GUARDED_BY(mu_);
  std::string line_ GUARDED_BY(mu_);
  std::vector<std::string> journal_ GUARDED_BY(mu_);
  int persistsAtCommit_ GUARDED_BY(mu_) = 0;
  int calls_ GUARDED_BY(mu_) = 0;
  int purges_ GUARDED_BY(mu_) = 0;
};

class TransactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from writing to the same log.
    logPath_ = ::testing::TempDir() + "transactor-" + std::to_string(getpid()) + ".log";
    fd_ = sys::Fd(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
    setAside_ = std::make_unique<producer::SetAside>(
        [this](std::string_view item, std::string_view, std::string_view) {
          sys::MutexLock lock(keptMu_);
          // Each refusal is used up by one Put, so with a count of 1 the first attempt fails and a
          // later one is kept.
          if (keeperRefusals_ > 0) {
            --keeperRefusals_;
            return Error("disk full");
          }
          kept_.emplace_back(item);
          return Error();
        },
        log(), [](const Error& e) { FAIL() << e.Text(); });
  }
  void TearDown() override {
    (void)fd_.Close();
    std::remove(logPath_.c_str());
  }
  logger::Logger log() { return logger::Logger::ToFd(fd_.get(), logger::Level::kInfo); }

  std::unique_ptr<Transactor> make(FakeKafka& kafka, TransactorOptions options) {
    return make(kafka, options, buffer_);
  }
  std::unique_ptr<Transactor> make(FakeKafka& kafka, TransactorOptions options, buffer::FakeBuffer& buffer) {
    auto made = Transactor::New(
        TransactorDeps{.producer = kafka,
                       .transactional = kafka,
                       .log = log(),
                       .buffer = buffer,
                       .metrics = {committed_, aborted_, commitDelay_, progressIndex_},
                       .setAside = setAside_.get(),
                       .options = options},
        [](const Error& e) { FAIL() << e.Text(); },
        [this, &buffer](std::chrono::milliseconds d) {
          // Runs on the transaction thread while the test may read sleeps(), hence the lock. The
          // pause is recorded but not waited for, so doubled pauses cost the tests no time.
          sys::MutexLock lock(keptMu_);
          sleeps_.push_back(d.count());
          buffer.FailSync(Error());  // a failing Persist works after a pause
        });
    EXPECT_TRUE(made) << made.error().Text();
    return std::move(made).value();
  }
  // Hands the values to the transactor as the buffer's delivery task
  // would, as items 0, 1, ...
  static void take(Transactor& t, const std::vector<std::string>& values, int64_t first = 0) {
    std::vector<buffer::Item> batch;
    // The index is worked out before the push, so with `first` 10 the values "a" and "b" become
    // items 10 and 11.
    for (const std::string& v : values) batch.push_back({first + static_cast<int64_t>(batch.size()), v, {}});
    // May block until the start is done and the queue has room. Its return means only that the
    // items were handed over, so the tests poll for what happens to them.
    t.Callback()(batch);
  }
  template <typename F>
  static bool eventually(F done) {
    // Waits for at most 500 times 10 ms, about 5 s, and then asks once more, so `done` must be
    // cheap and free of side effects.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
  std::vector<std::string> logText() {
    std::ifstream in(logPath_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> kept() {
    sys::MutexLock lock(keptMu_);
    return kept_;
  }
  std::vector<int64_t> sleeps() {
    sys::MutexLock lock(keptMu_);
    return sleeps_;
  }

  // For the tests with a single transactor; Scenarios makes a new buffer for each case.
  buffer::FakeBuffer buffer_;
  metrics::Counter committed_;
  metrics::Counter aborted_;
  metrics::SumCountSummary commitDelay_{"transaction_commit_delay", ""};
  metrics::Gauge progressIndex_;
  std::unique_ptr<producer::SetAside> setAside_;
  sys::Mutex keptMu_;
  std::vector<std::string> kept_ GUARDED_BY(keptMu_);
  int keeperRefusals_ GUARDED_BY(keptMu_) = 0;
  std::vector<int64_t> sleeps_ GUARDED_BY(keptMu_);
  std::string logPath_;
  sys::Fd fd_;
};

struct Scenario {
  // A list left empty below is still compared: it states that nothing was settled, kept or paused
  // for.
  std::string name;
  std::function<void(FakeKafka&)> script = [](FakeKafka&) {};
  int keeperRefusals = 0;
  bool failPersist = false;
  std::vector<std::string> journal = {};  // what each transaction carried, in order
  std::vector<int64_t> settled = {};
  std::vector<std::string> kept = {};
  std::vector<int64_t> sleeps = {};
};

// Five items a..e, three to a transaction; the interval commits a
// transaction that gets no more items.
TEST_F(TransactorTest, Scenarios) {
  // Taken from buffer_, while the cases run on buffers of their own. The next-but-one line of
  // defence is the case with our progress, which passes only if the two fakes share one identity.
  const std::string ours = buffer_.Identity();
  const std::vector<Scenario> scenarios = {
      {.name = "ranges commit in order, each after a Persist, and settle only then",
       .journal = {"a b c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4}},
      {.name = "items below our progress are settled unsent",
       .script =
           [&](FakeKafka& k) {
             // With `next` 2, items 0 and 1 are settled without a send. The first transaction then
             // starts at c and sees 2 items already settled.
             k.progress[ours] = {ours, 2};
           },
       .journal = {"c d e next=5 commit(settled 2)"},
       .settled = {0, 1, 2, 3, 4}},
      {.name = "another buffer's progress is not ours",
       .script =
           [](FakeKafka& k) {
             // If this record were taken as ours, items 0 to 3 would be settled unsent and only e
             // would be sent.
             k.progress[kOther] = {kOther, 4};
           },
       .journal = {"a b c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4}},
      {.name = "an aborted commit sends the same range again, in order, after a doubling pause",
       .script =
           [](FakeKafka& k) {
             // Two aborts in a row pause 100 ms, then 200 ms. The third attempt finds the script
             // empty and commits.
             k.commits = {TxnState::kAbort, TxnState::kAbort};
           },
       .journal = {"a b c next=3 commit:abort abort", "a b c next=3 commit:abort abort",
                   "a b c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4},
       .sleeps = {100, 200}},
      {.name = "a commit to retry is called again; a start to retry too, after a pause",
       .script =
           [](FakeKafka& k) {
             // Only the start's retry pauses. The commit's retry is called again directly, so
             // `sleeps` holds a single 100.
             k.inits = {TxnState::kRetry};
             k.commits = {TxnState::kRetry};
           },
       .journal = {"a b c next=3 commit:retry commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4},
       .sleeps = {100}},
      {.name = "a fatal commit ends every call: nothing more sent, nothing settled",
       .script = [](FakeKafka& k) { k.commits = {TxnState::kFatal}; },
       .journal = {"a b c next=3 commit:fatal"}},
      {.name = "a failed Persist is tried again, after a pause, before the commit",
       .failPersist = true,
       .journal = {"a b c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4},
       .sleeps = {100}},
      {.name = "refused for good at once: set aside, delivered in its range",
       .script = [](FakeKafka& k) { k.atOnce["b"] = {kTooLarge}; },
       .journal = {"a b! c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4},
       .kept = {"b"}},
      {.name = "refused at once and not kept: the range goes again",
       .script = [](FakeKafka& k) { k.atOnce["b"] = {kTooLarge}; },
       .keeperRefusals = 1,
       .journal = {"a b! c abort", "a b c next=3 commit(settled 0)", "d e next=5 commit(settled 3)"},
       .settled = {0, 1, 2, 3, 4},
       .sleeps = {100}},
      {.name = "refused in a report: the records before it, then it alone, then the rest",
       .script = [](FakeKafka& k) { k.reports["b"] = {kTooLarge}; },
       .journal = {"a b c next=3 commit:abort abort", "a next=1 commit(settled 0)", "b next=2 commit(settled 1)",
                   "c d e next=5 commit(settled 2)"},
       .settled = {0, 1, 2, 3, 4}},
      {.name = "refused again alone: set aside, and the range goes on",
       .script =
           [](FakeKafka& k) {
             // The first code fails b within a, b, c, the second fails it alone. The next
             // transaction sends only c and d, and its commit takes the settled count from 1 to 4,
             // so the set-aside b still fills one of the three places. Neither abort is followed
             // by a pause.
             k.reports["b"] = {kTooLarge, kTooLarge};
           },
       .journal = {"a b c next=3 commit:abort abort", "a next=1 commit(settled 0)", "b next=2 commit:abort abort",
                   "c d next=4 commit(settled 1)", "e next=5 commit(settled 4)"},
       .settled = {0, 1, 2, 3, 4},
       .kept = {"b"}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    {
      // The fixture is shared by all cases, so what the previous one left must go before the new
      // transactor starts.
      sys::MutexLock lock(keptMu_);
      keeperRefusals_ = s.keeperRefusals;
      kept_.clear();
      sleeps_.clear();
    }
    // Declared before kafka and t, so it is destroyed after them and the transaction thread never
    // outlives what it uses.
    buffer::FakeBuffer buffer;
    if (s.failPersist) buffer.FailSync(Error("EIO"));
    FakeKafka kafka(buffer);
    s.script(kafka);
    // The counters keep growing from case to case, so the checks below compare differences.
    const double committedBefore = committed_.Value();
    const double abortedBefore = aborted_.Value();
    // Three records fill a transaction and commit it at once, while d and e have to wait for the
    // 50 ms. The queue holds no more than three items either, so take() waits for the thread
    // partway through the five.
    auto t = make(kafka, TransactorOptions{.interval = 50ms, .maxRecords = 3}, buffer);
    take(*t, {"a", "b", "c", "d", "e"});
    ASSERT_TRUE(eventually([&] { return kafka.Journal().size() >= s.journal.size(); }));
    // A second wait is needed because the journal line is written inside the commit call, and the
    // items are settled only after it returns.
    ASSERT_TRUE(eventually([&] { return buffer.Settled().size() >= s.settled.size(); }));
    t->StopIntake();
    // Nothing may be held at the end, and this goes for the fatal case too, although its items
    // stay unsettled.
    EXPECT_EQ(t->WaitIdleUntil(std::chrono::steady_clock::now() + 5s), 0);
    EXPECT_EQ(kafka.Journal(), s.journal);
    EXPECT_EQ(buffer.Settled(), s.settled);
    EXPECT_EQ(kept(), s.kept);
    EXPECT_EQ(sleeps(), s.sleeps);
    int commits = 0;
    int aborts = 0;
    for (const std::string& line : s.journal) {
      // Only a successful commit is followed by "(", the others by ":".
      commits += line.find("commit(") != std::string::npos;
      // The leading space matters: "commit:abort" alone does not match, only the abort call after
      // it.
      aborts += line.ends_with(" abort");
    }
    EXPECT_EQ(committed_.Value() - committedBefore, commits);
    EXPECT_EQ(aborted_.Value() - abortedBefore, aborts);
    // The gauge is shared as well, so a case without a commit would see the value of an earlier
    // one. After a commit it is 5, one past the last index.
    if (commits > 0) {
      EXPECT_EQ(progressIndex_.Value(), 5);
    }
  }
}

TEST_F(TransactorTest, SkipsAreLoggedOnce) {
  FakeKafka kafka(buffer_);
  // Items 10 and 11 lie below 12 and are skipped; 12 and 13 are sent and move the progress to 14.
  kafka.progress[buffer_.Identity()] = {buffer_.Identity(), 12};
  auto t = make(kafka, TransactorOptions{.interval = 20ms, .maxRecords = 100});
  take(*t, {"a", "b"}, 10);
  take(*t, {"c", "d"}, 12);
  ASSERT_TRUE(eventually([&] { return buffer_.Settled().size() == 4; }));
  t->StopIntake();
  EXPECT_EQ(t->WaitIdleUntil(std::chrono::steady_clock::now() + 5s), 0);
  EXPECT_EQ(kafka.Journal(), std::vector<std::string>{"c d next=14 commit(settled 2)"});
  const auto lines = logText();
  // Exact, so a second note about skips fails the test, and so does any other record at info level
  // or above.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"skipped the items a transaction committed before this start\" items=2 "
                          "from=10 progress=12"),
            std::string::npos)
      << lines[0];
}

TEST_F(TransactorTest, StopCommitsTheOpenTransactionWithoutWaitingForTheInterval) {
  FakeKafka kafka(buffer_);
  // Neither the hour nor the 100 records can be reached here, so only the stop can cause the
  // commit.
  auto t = make(kafka, TransactorOptions{.interval = 1h, .maxRecords = 100});
  take(*t, {"a", "b"});
  ASSERT_TRUE(eventually([&] { return kafka.Line() == " a b"; }));
  t->StopIntake();
  EXPECT_EQ(t->WaitIdleUntil(std::chrono::steady_clock::now() + 5s), 0);
  EXPECT_EQ(kafka.Journal(), std::vector<std::string>{"a b next=2 commit(settled 0)"});
  EXPECT_EQ(buffer_.Settled(), (std::vector<int64_t>{0, 1}));
  // Taken no more: left unsettled for the next start.
  take(*t, {"c"}, 2);
  // take() must have returned although nobody will process c, and the thread must still be idle.
  t->WaitIdle();
  EXPECT_EQ(kafka.Journal().size(), 1u);
  EXPECT_EQ(buffer_.Settled().size(), 2u);
}

TEST_F(TransactorTest, AbandonGivesUpACommitThatNeverEnds) {
  FakeKafka kafka(buffer_);
  kafka.commitRetriesForever = true;
  // Two records fill the transaction, so the commit starts at once despite the hour.
  auto t = make(kafka, TransactorOptions{.interval = 1h, .maxRecords = 2});
  take(*t, {"a", "b"});
  // The endless commit adds nothing to the line, so this text stays in place for the poll to find.
  ASSERT_TRUE(eventually([&] { return kafka.Line() == " a b next=2"; }));
  t->StopIntake();
  // The deadline passes while the commit is still being retried, so both records are reported as
  // held.
  EXPECT_EQ(t->WaitIdleUntil(std::chrono::steady_clock::now() + 50ms), 2);
  t->Abandon();
  t->WaitIdle();
  EXPECT_GE(kafka.Purges(), 1);
  // An endless commit adds a call about every millisecond, so a loop still running would show
  // within the 30 ms.
  const int calls = kafka.Calls();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(kafka.Calls(), calls);  // no call after the thread gave up
  EXPECT_TRUE(buffer_.Settled().empty());
  // An abort would have closed the line and put it in the journal. Empty means that the
  // transaction was left open.
  EXPECT_TRUE(kafka.Journal().empty());
}

TEST_F(TransactorTest, RefusesTransactionsWithoutRecords) {
  FakeKafka kafka(buffer_);
  auto made = Transactor::New(TransactorDeps{.producer = kafka,
                                             .transactional = kafka,
                                             .log = log(),
                                             .buffer = buffer_,
                                             .metrics = {committed_, aborted_, commitDelay_, progressIndex_},
                                             .options = {.interval = 100ms, .maxRecords = 0}});
  ASSERT_FALSE(made);
  // One message covers both limits, so it names the interval although only maxRecords is out of
  // range here.
  EXPECT_EQ(made.error().Text(), "a transaction needs an interval of at least 1ms and at least 1 record");
}

}  // namespace
}  // namespace kestrel::dispatcher
