// Batch replay: batches and their records, the tolerance of unparsable
// lines per batch and of failed sends per worker, events that Kafka refuses
// (into the buffer) or that nothing takes (the batch stays undone), events
// that do not encode and lines too long (set aside), and a stop.
#include "internal/failover/batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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
};

class BatchReplay : public ::testing::Test {
 protected:
  void SetUp() override { configure({}); }

  void configure(const Options& o, const std::string& failoverDir = "") {
    settings_ = SettingsFromYaml("general:\n  log_level: debug\nfailover:\n  directory: " +
                                 (failoverDir.empty() ? root_.Path() : failoverDir) +
                                 "\n  concurrency: " + std::to_string(o.concurrency) +
                                 "\n  permit_errors: " + (o.permit ? "true" : "false") +
                                 "\n  error_threshold: " + std::to_string(o.threshold) + "\n");
  }

  // Runs batches over `content` until the file is done, as the monitor does.
  std::vector<BatchOutcome> replay(const std::string& content, int64_t batchSize,
                                   const avro::Converter& converter = EventConverter()) {
    WriteFile(claimed_, content);
    const sys::Fd in(::open(claimed_.c_str(), O_RDONLY));
    LineReader reader(in.get());
    const Env env{settings_, producer_, queue_, converter, log_.Logger(), stop_,
                  [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); }};
    std::vector<BatchOutcome> outs;
    for (;;) {
      outs.push_back(ProcessBatch(env, BatchInput{claimed_, directory_, reader, lineCount_, batchSize}));
      if (!outs.back().full) break;
    }
    return outs;
  }

  std::string parsingErrors() const { return ReadFile(root_ / "parsing_error/d-parsing_error.json"); }

  TempDir root_;
  const std::string claimed_ = root_ / "processing-1.json";
  const std::string directory_ = root_ / "d";
  config::Settings settings_;
  CapturedLog log_;
  FakeProducer producer_;
  FakeQueue queue_;
  coord::OneShot stop_;
  int64_t lineCount_ = 0;
};

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST_F(BatchReplay, TwentyFiveLinesInBatchesOfTen) {
  std::vector<std::string> ls;
  for (int i = 0; i < 25; ++i) ls.push_back(EventLine(i));
  const auto outs = replay(lines(ls), 10);
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_TRUE(outs[0].full && outs[1].full && !outs[2].full);
  EXPECT_EQ(outs[2].linesRead, 5);
  EXPECT_EQ(lineCount_, 25);
  for (int n : {10, 20, 25}) {
    EXPECT_EQ(log_.Count("Processed " + claimed_ + " up to line " + std::to_string(n)), 1) << n;
  }
  EXPECT_EQ(ids(producer_.Taken()), range(25));
  EXPECT_EQ(log_.Count("vivedudizir event processed"), 25);  // log level debug: every one
  EXPECT_TRUE(queue_.Appended().empty());
}

TEST_F(BatchReplay, UnparsableLinesWithinAndBeyondTheTolerance) {
  const std::vector<std::string> input = {"bad1", "bad2", EventLine(0), EventLine(1), "bad3", "{\"aa\":\"x\"}",
                                          EventLine(2)};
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
    const auto outs = replay(lines(input), c.batchSize);
    EXPECT_TRUE(outs.back().handled);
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
  const auto outs = replay(lines({EventLine(0), "", EventLine(1), "\r", EventLine(2)}), 2);
  // The second batch is full at line 5 (the empty line counts); the third
  // finds nothing more and reports no "Processed" record.
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].linesRead, 3);
  EXPECT_EQ(outs[2].linesRead, 0);
  EXPECT_EQ(log_.CountPrefix("Processed "), 2);
  EXPECT_EQ(log_.Count("Processed " + claimed_ + " up to line 3"), 1);
  EXPECT_EQ(log_.Count("Processed " + claimed_ + " up to line 5"), 1);
  EXPECT_EQ(log_.Count("eventdata empty - skipping line"), 2);
  EXPECT_EQ(ids(producer_.Taken()), range(3));
}

TEST_F(BatchReplay, EventsKafkaRefusesGoToTheBufferAndAreReported) {
  configure({2, true, 2});
  producer_.Refuse(Error("broker down"));
  std::vector<std::string> ls;
  for (int i = 0; i < 6; ++i) ls.push_back(EventLine(i));
  const auto outs = replay(lines(ls), 100);
  EXPECT_TRUE(outs.back().handled);
  EXPECT_FALSE(outs.back().failure);
  EXPECT_EQ(ids(queue_.Appended()), range(6));
  // Tolerated (two per worker) or not, each failure has its error record,
  // and none is reported as processed.
  EXPECT_EQ(log_.CountPrefix("could not process line {"), 6);
  EXPECT_EQ(log_.Count("could not process line {1700000000 0 0 0 0 0 0 0 0 0 0 0 0 0 FR   map[]} into Kafka"), 1);
  EXPECT_EQ(log_.Count("vivedudizir event processed"), 0);
  EXPECT_EQ(lineCount_, 6);
}

TEST_F(BatchReplay, AnEventNeitherKafkaNorTheBufferTakesLeavesTheBatchUndone) {
  configure({2, true, 100});
  producer_.Refuse(Error("broker down"));
  queue_.Refuse(true);
  const auto outs = replay(lines({EventLine(0), "bad", EventLine(1), EventLine(2)}), 100);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_FALSE(outs[0].handled);
  EXPECT_FALSE(outs[0].full);
  EXPECT_EQ(outs[0].failure.Text(), "can not replay " + claimed_ + ": can't push data to queue: disk full");
  EXPECT_GE(log_.Count("can't push data to queue"), 1);
  EXPECT_EQ(log_.CountPrefix("Processed "), 0);
  EXPECT_EQ(lineCount_, 0);
}

TEST_F(BatchReplay, AnEventThatDoesNotEncodeIsSetAsideBeyondTheTolerance) {
  const std::string wide = EventLine(1, 4294967296);  // "aa" is an int in this schema
  for (const Options& o : {Options{1, false, 0}, Options{1, true, 1}}) {
    testing::fs::remove_all(root_ / "parsing_error");
    configure(o);
    producer_.ClearTaken();
    const auto outs = replay(lines({wide, EventLine(2)}), 100, NarrowConverter());
    EXPECT_TRUE(outs.back().handled);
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
  const auto outs = replay(lines({EventLine(0), longLine, EventLine(1)}), 100);
  EXPECT_TRUE(outs.back().handled);
  EXPECT_EQ(parsingErrors(), longLine + "\n");
  EXPECT_EQ(ids(producer_.Taken()), range(2));
  EXPECT_EQ(lineCount_, 3);
  EXPECT_EQ(log_.Count("failed to unmarshal line 2 of " + claimed_), 1);
}

TEST_F(BatchReplay, AStopEndsTheBatchOnceTheLinesHandedOverAreSent) {
  configure({1, false, 0});
  producer_.onProduce = [this](int n) {
    if (n == 2) stop_.Raise();
  };
  std::vector<std::string> ls;
  for (int i = 0; i < 10; ++i) ls.push_back(EventLine(i));
  const auto outs = replay(lines(ls), 100);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_FALSE(outs[0].full);
  EXPECT_TRUE(outs[0].handled);
  EXPECT_LT(outs[0].linesRead, 10);
  EXPECT_EQ(outs[0].linesRead, producer_.calls.load());
  EXPECT_EQ(lineCount_, outs[0].linesRead);
}

TEST_F(BatchReplay, AParsingErrorFileThatCannotBeMadeLeavesTheBatchUndone) {
  WriteFile(root_ / "blocked", "a file where the failover directory should be");
  configure({}, root_ / "blocked");
  const auto outs = replay(lines({EventLine(0), "bad", EventLine(1)}), 100);
  EXPECT_FALSE(outs.back().handled);
  EXPECT_NE(outs.back().failure.Text().find("could not create " + (root_ / "blocked/parsing_error") + " folder"),
            std::string::npos)
      << outs.back().failure.Text();
  EXPECT_EQ(log_.Count("problem while creating failover backup file"), 1);
  EXPECT_EQ(lineCount_, 0);
}

}  // namespace
}  // namespace kestrel::failover
