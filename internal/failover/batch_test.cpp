// Batch replay: batches and their records, the tolerance of unparsable
// lines and of failed sends per batch, events that Kafka refuses (into the
// buffer, or set aside when the client refuses them for good at once) or
// that nothing takes (the batch and those after it stay undone), events
// that do not encode and lines too long (set aside), a stop, and the
// slots: W sends in flight at most, across batches, recorded in file order;
// and the replay through the buffer, which appends every event and sends
// none.
#include "internal/failover/batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "internal/failover/test_support.h"

namespace kestrel::failover {
namespace {

using namespace testing;

std::vector<int64_t> ids(const std::vector<std::string>& data) {
  std::vector<int64_t> out;
  for (const auto& d : data) out.push_back(IdOf(d));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> range(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

struct Options {
  int concurrency = 2;
  bool permit = false;
  int threshold = 0;
  bool throughBuffer = false;
};

class BatchReplay : public ::testing::Test {
 protected:
  void SetUp() override { configure({}); }

  void configure(const Options& o, const std::string& failoverDir = "") {
    failoverRoot_ = failoverDir.empty() ? root_.Path() : failoverDir;
    replay_ = ReplayOptions{.batchSize = 1,
                            .concurrency = o.concurrency,
                            .permitErrors = o.permit,
                            .errorThreshold = o.threshold,
                            .debug = true,
                            .throughBuffer = o.throughBuffer};
  }

  // Replays `content` as the monitor does: from its first line to its end.
  Error replay(const std::string& content, int64_t batchSize, const avro::Converter& converter = EventConverter(),
               record::Shape shape = {}) {
    WriteFile(claimed_, content);
    const sys::Fd in(::open(claimed_.c_str(), O_RDONLY));
    LineReader reader(in.get());
    const Env env{
        failoverRoot_,    replay_,       producer_, buffer_,
        converter,        log_.Logger(), stop_,     [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); },
        std::move(shape), setAside_};
    ReplayOptions options = replay_;
    options.batchSize = batchSize;
    return ReplayBatches(env, options, FileInput{claimed_, directory_, reader, lineCount_, [this](int64_t n) {
                                                   recorded_.push_back(n);
                                                   return Error();
                                                 }});
  }

  // The line counts of the "Processed" records, in the log's order.
  std::vector<int64_t> processed() const {
    std::vector<int64_t> out;
    const std::string prefix = "Processed " + claimed_ + " up to line ";
    for (const auto& m : log_.Messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(std::stoll(m.substr(prefix.size())));
    }
    return out;
  }

  std::string parsingErrors() const { return ReadFile(root_ / "parsing_error/d-parsing_error.json"); }

  TempDir root_;
  const std::string claimed_ = root_ / "processing-1.json";
  const std::string directory_ = root_ / "d";  // the claimed file's directory
  std::string failoverRoot_;
  ReplayOptions replay_;
  CapturedLog log_;
  FakeProducer producer_;
  FakeBuffer buffer_;
  coord::OneShot stop_;
  int64_t lineCount_ = 0;
  std::vector<int64_t> recorded_;           // what the progress record was given, in order
  producer::SetAside* setAside_ = nullptr;  // handed to the replays
};

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The replay's sends carry the key and the frame; what Kafka refuses goes
// to the buffer as the bare datum.
TEST_F(BatchReplay, SendsAreKeyedAndFramedAndTheBufferGetsBareDatums) {
  Result<record::Shape> shape =
      record::Shape::New({.registryId = 258, .keyField = "ab"}, ReadFile(KESTREL_EVENT_SCHEMA));
  ASSERT_TRUE(shape) << shape.error().Text();
  const std::string frame("\x00\x00\x00\x01\x02", 5);
  std::vector<std::string> ls;
  for (int i = 0; i < 6; ++i) ls.push_back(EventLine(i));
  producer_.onProduce = [this](int n) {
    if (n == 4) producer_.Refuse(Error("Local: Message timed out"));
    if (n == 5) producer_.Refuse(Error());
  };
  configure({.concurrency = 2, .permit = true, .threshold = 5});
  EXPECT_FALSE(replay(lines(ls), 3, EventConverter(), *shape));
  EXPECT_EQ(producer_.Keys(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  std::vector<std::string> bare;
  for (const std::string& v : producer_.Taken()) {
    ASSERT_EQ(v.substr(0, 5), frame);
    bare.push_back(v.substr(5));
  }
  EXPECT_EQ(ids(bare), (std::vector<int64_t>{0, 1, 2, 4, 5}));
  ASSERT_EQ(buffer_.Appended().size(), 1u);
  EXPECT_EQ(IdOf(buffer_.Appended()[0]), 3) << "the bare datum: its id is where the schema puts it";
}

TEST_F(BatchReplay, TwentyFiveLinesInBatchesOfTen) {
  std::vector<std::string> ls;
  for (int i = 0; i < 25; ++i) ls.push_back(EventLine(i));
  EXPECT_FALSE(replay(lines(ls), 10));
  EXPECT_EQ(lineCount_, 25);
  EXPECT_EQ(processed(), (std::vector<int64_t>{10, 20, 25}));
  // Batches that settled together share one record; the last one has them all.
  ASSERT_FALSE(recorded_.empty());
  EXPECT_TRUE(std::is_sorted(recorded_.begin(), recorded_.end()));
  EXPECT_EQ(recorded_.back(), 25);
  EXPECT_EQ(ids(producer_.Taken()), range(25));
  EXPECT_EQ(log_.Count("vivedudizir event processed"), 25);  // log level debug: every one
  EXPECT_TRUE(buffer_.Appended().empty());
}

TEST_F(BatchReplay, UnparsableLinesWithinAndBeyondTheTolerance) {
  const std::vector<std::string> input = {"bad1", "bad2",           EventLine(0), EventLine(1),
                                          "bad3", "{\"aa\":\"x\"}", EventLine(2)};
  struct Case {
    Options options;
    int64_t batchSize;
    std::string setAside;  // "" : no parsing-error file at all
  };
  const Case cases[] = {
      {{2, false, 3}, 100, "bad1\nbad2\nbad3\n{\"aa\":\"x\"}\n"},
      {{2, true, 3}, 100, "{\"aa\":\"x\"}\n"},
      {{2, true, 0}, 100, "bad1\nbad2\nbad3\n{\"aa\":\"x\"}\n"},
      {{2, true, 10}, 100, ""},
      // The tolerance is counted per batch: batches of 3 lines here.
      {{2, true, 1}, 3, "bad2\n{\"aa\":\"x\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.options.threshold) + ", batch " + std::to_string(c.batchSize));
    testing::fs::remove_all(root_.Path());
    testing::fs::create_directories(root_.Path());
    configure(c.options);
    producer_.ClearTaken();
    lineCount_ = 0;
    EXPECT_FALSE(replay(lines(input), c.batchSize));
    EXPECT_EQ(lineCount_, 7);
    EXPECT_EQ(ids(producer_.Taken()), range(3));
    EXPECT_EQ(testing::fs::exists(root_ / "parsing_error/d-parsing_error.json"), !c.setAside.empty());
    if (!c.setAside.empty()) {
      EXPECT_EQ(parsingErrors(), c.setAside);
    }
  }
  // Every unparsable line is reported, tolerated or not.
  EXPECT_EQ(log_.CountPrefix("failed to unmarshal "), 4 * static_cast<int>(std::size(cases)));
}

TEST_F(BatchReplay, EmptyLinesCountButNeverEndABatch) {
  EXPECT_FALSE(replay(lines({EventLine(0), "", EventLine(1), "\r", EventLine(2)}), 2));
  // The first batch is full at line 3 (the empty line counts, the second
  // event fills it), the second at line 5; the third finds nothing more and
  // reports no "Processed" record.
  EXPECT_EQ(processed(), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(recorded_.back(), 5);
  EXPECT_EQ(log_.Count("eventdata empty - skipping line"), 2);
  EXPECT_EQ(ids(producer_.Taken()), range(3));
}

TEST_F(BatchReplay, EventsKafkaRefusesGoToTheBufferAndAreReported) {
  configure({2, true, 2});
  producer_.Refuse(Error("broker down"));
  std::vector<std::string> ls;
  for (int i = 0; i < 6; ++i) ls.push_back(EventLine(i));
  EXPECT_FALSE(replay(lines(ls), 100));
  EXPECT_EQ(ids(buffer_.Appended()), range(6));
  // Tolerated (two per slot of the batch's share) or not, each failure has
  // its error record, and none is reported as processed.
  EXPECT_EQ(log_.CountPrefix("could not process line {"), 6);
  EXPECT_EQ(log_.Count("could not process line {1700000000 0 0 0 0 0 0 0 0 0 0 0 0 0 FR   map[]} into Kafka"), 1);
  EXPECT_EQ(log_.Count("vivedudizir event processed"), 0);
  EXPECT_EQ(lineCount_, 6);
}

// An event Kafka refuses for good is set aside, once, and counts as handled
// (no error record per line, nothing in the buffer); when the keeper fails
// it goes to the buffer like any refused event, where the dispatcher meets
// the refusal again.
TEST_F(BatchReplay, EventsKafkaRefusesForGoodAreSetAsideElseBuffered) {
  for (const bool keeperFails : {false, true}) {
    SCOPED_TRACE(keeperFails ? "the keeper fails" : "kept");
    lineCount_ = 0;
    std::vector<std::string> kept;
    sys::Mutex keptMu;
    producer::SetAside setAside(
        [&](std::string_view item, std::string_view reason, std::string_view) {
          if (keeperFails) return Error("disk full");
          sys::MutexLock lock(keptMu);
          kept.push_back(std::string(reason) + ":" + std::to_string(ids({std::string(item)})[0]));
          return Error();
        },
        log_.Logger(), [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); });
    setAside_ = &setAside;
    configure({2, false, 0});
    producer_.Refuse(Error("Broker: Message size too large", 10));  // MSG_SIZE_TOO_LARGE
    const int notesBefore = log_.Count("Kafka refuses a record for good: set aside, not sent again");
    EXPECT_FALSE(replay(lines({EventLine(0), EventLine(1), EventLine(2)}), 100));
    EXPECT_EQ(lineCount_, 3);
    if (keeperFails) {
      EXPECT_EQ(ids(buffer_.Appended()), range(3));
      EXPECT_EQ(log_.Count("could not set aside a record Kafka refuses for good"), 3);
      EXPECT_EQ(setAside.Count(producer::RecordReason::kTooLarge), 0u);
    } else {
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(kept, (std::vector<std::string>{"too_large:0", "too_large:1", "too_large:2"}));
      EXPECT_TRUE(buffer_.Appended().empty());
      EXPECT_EQ(log_.CountPrefix("could not process line {"), 0);
      EXPECT_EQ(log_.Count("Kafka refuses a record for good: set aside, not sent again") - notesBefore, 1);
      EXPECT_EQ(setAside.Count(producer::RecordReason::kTooLarge), 3u);
    }
    setAside_ = nullptr;
  }
}

// The same refusal in a broker's report may be the batch's (a broker fails
// every record of a batch it refuses for one of them): those events go to
// the buffer, whose dispatcher sends each alone before it sets one aside.
TEST_F(BatchReplay, EventsABrokerRefusedInItsReportGoToTheBuffer) {
  int kept = 0;
  producer::SetAside setAside(
      [&](std::string_view, std::string_view, std::string_view) {
        ++kept;
        return Error();
      },
      log_.Logger(), [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); });
  setAside_ = &setAside;
  configure({4, false, 0});
  producer_.Refuse(Error("Broker: Message size too large", 10));  // MSG_SIZE_TOO_LARGE
  producer_.Hold(true);
  const std::string content = lines({EventLine(0), EventLine(1), EventLine(2)});
  auto done = std::async(std::launch::async, [&] { return replay(content, 100); });
  ASSERT_TRUE(WaitFor([&] { return producer_.Held() == 3; }));
  producer_.Release();  // from another thread, as the delivery thread reports
  EXPECT_FALSE(done.get());
  producer_.Hold(false);
  EXPECT_EQ(ids(buffer_.Appended()), range(3));
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(lineCount_, 3);
  setAside_ = nullptr;
}

// Kafka refuses and the buffer too; or, through the buffer, the buffer
// refuses the append.
TEST_F(BatchReplay, AnEventNeitherKafkaNorTheBufferTakesLeavesTheBatchUndone) {
  for (const bool throughBuffer : {false, true}) {
    SCOPED_TRACE(throughBuffer ? "through the buffer" : "to Kafka");
    configure({.concurrency = 2, .permit = true, .threshold = 100, .throughBuffer = throughBuffer});
    producer_.Refuse(throughBuffer ? Error() : Error("broker down"));
    buffer_.Refuse(true);
    log_.Clear();
    const Error err = replay(lines({EventLine(0), "bad", EventLine(1), EventLine(2)}), 100);
    EXPECT_EQ(err.Text(), "can not replay " + claimed_ + ": can't push data to queue: disk full");
    EXPECT_GE(log_.Count("can't push data to queue"), 1);
    EXPECT_TRUE(producer_.Taken().empty());
    EXPECT_TRUE(processed().empty());
    EXPECT_TRUE(recorded_.empty());
    EXPECT_EQ(lineCount_, 0);
  }
}

// Through the buffer every event is appended, in file order and bare (the
// dispatcher applies the key and the frame), and none is produced; the
// lines that do not decode, the batches and their records are as when
// sending. W and the batch size change none of it.
TEST_F(BatchReplay, ThroughTheBufferEveryEventIsAppendedBareInFileOrder) {
  Result<record::Shape> shape =
      record::Shape::New({.registryId = 258, .keyField = "ab"}, ReadFile(KESTREL_EVENT_SCHEMA));
  ASSERT_TRUE(shape) << shape.error().Text();
  std::vector<std::string> ls;
  std::vector<int64_t> want;
  for (int i = 0; i < 150; ++i) {
    ls.push_back(i == 40 ? "bad" : i == 41 ? "" : EventLine(i));
    if (i != 40 && i != 41) want.push_back(i);
  }
  struct Case {
    int concurrency;
    int64_t batchSize;
    std::vector<int64_t> processed;
  };
  const Case cases[] = {
      {1, 100, {100, 150}},
      {3, 60, {60, 120, 150}},
      {1000, 150, {150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("W " + std::to_string(c.concurrency) + ", batch " + std::to_string(c.batchSize));
    testing::fs::remove_all(root_ / "parsing_error");
    configure({.concurrency = c.concurrency, .throughBuffer = true});
    lineCount_ = 0;
    recorded_.clear();
    log_.Clear();
    const size_t before = buffer_.Appended().size();
    ASSERT_FALSE(replay(lines(ls), c.batchSize, EventConverter(), *shape));
    const std::vector<std::string> appended = buffer_.Appended();
    std::vector<int64_t> appendedIds;  // this case's, in the buffer's order
    for (size_t i = before; i < appended.size(); ++i) appendedIds.push_back(IdOf(appended[i]));
    EXPECT_EQ(appendedIds, want);
    EXPECT_EQ(producer_.calls.load(), 0);
    EXPECT_EQ(processed(), c.processed);
    EXPECT_EQ(recorded_.back(), 150);
    EXPECT_EQ(lineCount_, 150);
    EXPECT_EQ(parsingErrors(), "bad\n");
  }
  std::string datum;
  ASSERT_FALSE(EventConverter().EncodeTo(*event::DecodeEvent(EventLine(7)), &datum));
  EXPECT_EQ(buffer_.Appended().at(7), datum) << "the bare datum, as the send path appends it";
}

TEST_F(BatchReplay, AnEventThatDoesNotEncodeIsSetAsideBeyondTheTolerance) {
  const std::string wide = EventLine(1, 4294967296);  // "aa" is an int in this schema
  for (const Options& o : {Options{1, false, 0}, Options{1, true, 1}}) {
    testing::fs::remove_all(root_ / "parsing_error");
    configure(o);
    producer_.ClearTaken();
    EXPECT_FALSE(replay(lines({wide, EventLine(2)}), 100, NarrowConverter()));
    EXPECT_EQ(ids(producer_.Taken()), std::vector<int64_t>{2});
    if (o.permit) {
      EXPECT_FALSE(testing::fs::exists(root_ / "parsing_error"));
    } else {
      EXPECT_EQ(parsingErrors(), wide + "\n");
    }
  }
  EXPECT_EQ(log_.CountPrefix("could not process line {4294967296 1 "), 2);
}

TEST_F(BatchReplay, ALineTooLongIsSetAsideWholeAndTheFileGoesOn) {
  const std::string longLine(70000, 'x');
  EXPECT_FALSE(replay(lines({EventLine(0), longLine, EventLine(1)}), 100));
  EXPECT_EQ(parsingErrors(), longLine + "\n");
  EXPECT_EQ(ids(producer_.Taken()), range(2));
  EXPECT_EQ(lineCount_, 3);
  EXPECT_EQ(log_.Count("failed to unmarshal line 2 of " + claimed_), 1);
}

TEST_F(BatchReplay, AStopEndsTheReplayOnceTheLinesHandedOverAreSent) {
  configure({1, false, 0});
  producer_.onProduce = [this](int n) {
    if (n == 2) stop_.Raise();
  };
  std::vector<std::string> ls;
  for (int i = 0; i < 10; ++i) ls.push_back(EventLine(i));
  EXPECT_FALSE(replay(lines(ls), 100));
  // Every line read was sent and recorded; none after the stop was read.
  EXPECT_LT(lineCount_, 10);
  EXPECT_EQ(lineCount_, producer_.calls.load());
  EXPECT_EQ(recorded_, std::vector<int64_t>{lineCount_});
}

TEST_F(BatchReplay, AParsingErrorFileThatCannotBeMadeLeavesTheBatchUndone) {
  WriteFile(root_ / "blocked", "a file where the failover directory should be");
  configure({}, root_ / "blocked");
  const Error err = replay(lines({EventLine(0), "bad", EventLine(1)}), 100);
  EXPECT_NE(err.Text().find("could not create " + (root_ / "blocked/parsing_error") + " folder"), std::string::npos)
      << err.Text();
  EXPECT_EQ(log_.Count("problem while creating failover backup file"), 1);
  EXPECT_EQ(lineCount_, 0);
}

// Sends held in flight until the test reports them, newest first, whenever
// the reader can go no further: W bounds the sends in flight across batches,
// the reader reads nothing ahead of a free slot, and batches that settle out
// of order are still reported and recorded in file order.
TEST_F(BatchReplay, SlotsBoundTheSendsInFlightAcrossBatches) {
  struct Case {
    int concurrency;
    int64_t batchSize;
    int lineCount;
  };
  const Case cases[] = {
      {100, 10, 25},  // more slots than a batch and than the file: every line in flight at once
      {3, 4, 10},     // fewer: three at a time, the reader waits for a slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("W " + std::to_string(c.concurrency) + ", batch " + std::to_string(c.batchSize));
    configure({c.concurrency, false, 0});
    producer_.ClearTaken();
    producer_.calls = 0;
    producer_.Hold(true);
    lineCount_ = 0;
    recorded_.clear();
    std::vector<std::string> ls;
    for (int i = 0; i < c.lineCount; ++i) ls.push_back(EventLine(i));
    const std::string content = lines(ls);
    auto done = std::async(std::launch::async, [&] { return replay(content, c.batchSize); });
    for (int reported = 0; reported < c.lineCount;) {
      const size_t inFlight = std::min(c.concurrency, c.lineCount - reported);
      ASSERT_TRUE(WaitFor([&] { return producer_.Held() == inFlight; })) << producer_.Held();
      EXPECT_EQ(producer_.calls.load(), reported + static_cast<int>(inFlight));  // nothing read ahead
      reported += static_cast<int>(inFlight);
      producer_.Release();
    }
    EXPECT_FALSE(done.get());
    producer_.Hold(false);
    EXPECT_EQ(producer_.MaxHeld(), static_cast<size_t>(std::min(c.concurrency, c.lineCount)));
    EXPECT_EQ(ids(producer_.Taken()), range(c.lineCount));
    std::vector<int64_t> want;
    for (int64_t n = c.batchSize; n < c.lineCount; n += c.batchSize) want.push_back(n);
    want.push_back(c.lineCount);
    EXPECT_EQ(processed(), want);
    EXPECT_EQ(recorded_.back(), c.lineCount);
    EXPECT_EQ(lineCount_, c.lineCount);
    log_.Clear();
  }
}

// A batch that could not be handled ends the recording where it stands:
// batches after it that settled first are not recorded either, and their
// set-aside lines are cut from the parsing-error file again.
TEST_F(BatchReplay, NothingAfterAnUndoneBatchIsRecorded) {
  configure({100, false, 0});
  producer_.Hold(true);
  producer_.onProduce = [this](int n) { producer_.Refuse(n == 4 ? Error("broker down") : Error()); };
  buffer_.Refuse(true);  // only the refused send meets it
  const std::string content = lines({EventLine(0), EventLine(1), EventLine(2), EventLine(3), "bad", EventLine(4)});
  auto done = std::async(std::launch::async, [&] { return replay(content, 2); });
  ASSERT_TRUE(WaitFor([&] { return producer_.Held() == 5; }));
  producer_.Release();  // newest first: the third batch settles before the second is lost
  const Error err = done.get();
  EXPECT_EQ(err.Text(), "can not replay " + claimed_ + ": can't push data to queue: disk full");
  EXPECT_EQ(processed(), std::vector<int64_t>{2});
  EXPECT_EQ(recorded_, std::vector<int64_t>{2});
  EXPECT_EQ(lineCount_, 2);
  EXPECT_EQ(log_.Count("Writing bad into file"), 1);
  EXPECT_EQ(parsingErrors(), "");
}

}  // namespace
}  // namespace kestrel::failover
