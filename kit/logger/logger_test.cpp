// Tests of Logger: logfmt encoding, level filtering, context order, the
// caller pair, the file output with its SIGHUP reopen, and concurrent writes.

#include "kit/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "kit/clock/plainstamp.h"
#include "kit/sys/fd.h"

namespace kestrel::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The fraction is optional because trailing zeros are cut: a whole second has no dot at all. The
// zone is either Z or a signed offset.
const char kStamp[] =
    R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]{1,9})?(Z|[+-][0-9][0-9]:[0-9][0-9]))";

// Reads what a logger wrote to the write end of a pipe.
class Capture {
 public:
  // The read end is made non-blocking because the write end stays open in this object: a read from
  // the empty pipe would otherwise wait for good instead of ending the loop in Take.
  Capture() {
    Result<sys::Pipe> pipe = sys::OpenPipe(O_CLOEXEC);
    // ASSERT_TRUE cannot be used in a constructor, so the move below needs its own check.
    EXPECT_TRUE(pipe);
    if (pipe) pipe_ = std::move(*pipe);
    ::fcntl(pipe_.read.get(), F_SETFL, O_NONBLOCK);
  }
  int Fd() const { return pipe_.write.get(); }
  // Drains the pipe until read finds it empty, so each call returns just what was written since
  // the previous one, and "" when a record was dropped.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_.read.get(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  sys::Pipe pipe_;
};

// Everything after "ts=... caller=... " of a one-line record.
std::string afterCaller(const std::string& line) {
  // The blank in the pattern ties the match to the start of a key. "ts=T caller=f.cpp:9 a=1" gives
  // "a=1".
  size_t caller = line.find(" caller=");
  if (caller == std::string::npos) return "<no caller in: " + line + ">";
  // Starts one past the match, since the match itself begins with a blank and would be found
  // again.
  size_t end = line.find(' ', caller + 1);
  // A record without pairs ends right after the caller, which is what the "no pairs" case expects
  // as "".
  if (end == std::string::npos) return "";
  return line.substr(end + 1);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-log-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of tmpl rather than a
    // constant.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as "", with no error. blockedSignalsOf relies on this when a
// thread ends between the directory listing and the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options fileLog(const std::string& file, Level maxLevel = Level::kInfo) {
  return Options{.maxLevel = maxLevel, .toFile = true, .file = file};
}

// Waits (bounded) until cond() holds.
bool waitFor(const std::function<bool()>& cond) {
  // 500 rounds of 10 ms bound the wait to about five seconds, plus the time cond itself takes.
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the last sleep, so that the final 10 ms count too.
  return cond();
}

// The record is written inside a function because a Value only borrows its text: the temporaries
// of the braced list live just until the call ends, so a stored list would dangle.
struct EncodeCase {
  const char* name;
  std::function<Error(const Logger&)> write;
  std::string want;       // the line after the caller pair, line feed excluded
  std::string wantError;  // set: nothing is written and this error returned
};

TEST(LoggerEncoding, LogfmtRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<EncodeCase> cases = {
      // text values and the quoting rule
      {"plain",
       [](const Logger& l) {
         return l.Log({"msg", "hello"});
       },
       "msg=hello", ""},
      {"blank",
       [](const Logger& l) {
         return l.Log({"msg", "hello world"});
       },
       R"(msg="hello world")", ""},
      {"empty",
       [](const Logger& l) {
         return l.Log({"msg", ""});
       },
       "msg=", ""},
      {"null text",
       [](const Logger& l) {
         // The text is quoted to keep it apart from a missing value, which the "nullptr" case
         // below writes as a bare null.
         return l.Log({"msg", "null"});
       },
       R"(msg="null")", ""},
      {"equals",
       [](const Logger& l) {
         return l.Log({"msg", "a=b"});
       },
       R"(msg="a=b")", ""},
      {"quote",
       [](const Logger& l) {
         return l.Log({"msg", "say \"hi\""});
       },
       R"(msg="say \"hi\"")", ""},
      {"lone backslash",
       [](const Logger& l) {
         // A backslash alone does not call for quotes, and outside quotes it is written as it is.
         return l.Log({"p", "C:\\x"});
       },
       R"(p=C:\x)", ""},
      {"backslash quoted",
       [](const Logger& l) {
         // Here the blank forces quotes, and inside them the backslash is doubled; otherwise it
         // would escape the closing quote.
         return l.Log({"p", "a \\"});
       },
       R"(p="a \\")", ""},
      {"line feed",
       [](const Logger& l) {
         return l.Log({"msg", "Waiting...\n"});
       },
       R"(msg="Waiting...\n")", ""},
      {"tab and cr",
       [](const Logger& l) {
         return l.Log({"msg", "a\tb\r"});
       },
       R"(msg="a\tb\r")", ""},
      {"control bytes",
       [](const Logger& l) {
         return l.Log({"msg", "\x01\x1f"});
       },
       R"(msg="\u0001\u001f")", ""},
      {"delete byte",
       [](const Logger& l) {
         // 0x7f lies above the blank and is valid UTF-8, so it passes through raw, unlike the
         // control bytes before it.
         return l.Log({"msg", "a\x7f"});
       },
       "msg=a\x7f", ""},
      {"invalid utf-8",
       [](const Logger& l) {
         // The literal is split because a hex escape takes every hex digit that follows: "\xffb"
         // would be read as one escape that does not fit a char.
         return l.Log({"msg",
                       "a\xff"
                       "b"});
       },
       R"(msg="a\ufffdb")", ""},
      {"truncated sequence",
       [](const Logger& l) {
         // 0xc3 opens a two-byte sequence whose second byte is absent, so the lone byte becomes
         // one replacement character.
         return l.Log({"msg", "\xc3"});
       },
       R"(msg="\ufffd")", ""},
      {"replacement char",
       [](const Logger& l) {
         // These three bytes are valid UTF-8 for U+FFFD itself, yet they come out quoted and
         // escaped just like an invalid byte.
         return l.Log({"msg", "\xef\xbf\xbd"});
       },
       R"(msg="\ufffd")", ""},
      {"valid non-ascii",
       [](const Logger& l) {
         return l.Log({"msg", "h\xc3\xa9t\xc3\xa9"});
       },
       "msg=h\xc3\xa9t\xc3\xa9", ""},
      {"std::string",
       [](const Logger& l) {
         return l.Log({"msg", std::string("x y")});
       },
       R"(msg="x y")", ""},
      // missing values and errors
      {"nullptr",
       [](const Logger& l) {
         return l.Log({"err", nullptr});
       },
       "err=null", ""},
      {"unset error",
       [](const Logger& l) {
         return l.Log({"err", Error()});
       },
       "err=null", ""},
      {"error",
       [](const Logger& l) {
         return l.Log({"err", Error("disk full")});
       },
       R"(err="disk full")", ""},
      {"null char pointer",
       [](const Logger& l) {
         // The cast picks the const char* constructor, which has to test for null before it builds
         // a string_view.
         return l.Log({"s", static_cast<const char*>(nullptr)});
       },
       "s=null", ""},
      // numbers, on/off, spans
      {"ints",
       [](const Logger& l) {
         return l.Log({"a", 42, "b", -7L, "c", 0LL});
       },
       "a=42 b=-7 c=0", ""},
      {"unsigned",
       [](const Logger& l) {
         // This value does not fit int64_t, so it shows that unsigned numbers keep their own field
         // instead of turning negative.
         return l.Log({"u", std::numeric_limits<uint64_t>::max()});
       },
       "u=18446744073709551615", ""},
      {"floats",
       [](const Logger& l) {
         // Covers both sides of the exponent limits: 1e6 has exponent 6 and 0.00001 has -5, so
         // both take exponent form, while 123456 (5) and 0.0001 (-4) stay plain.
         return l.Log({"a", 1.5, "b", 1e6, "c", 123456.0, "d", 0.0001, "e", 0.00001, "f", 0.1});
       },
       "a=1.5 b=1e+06 c=123456 d=0.0001 e=1e-05 f=0.1", ""},
      {"special floats",
       [inf](const Logger& l) {
         // Negative zero keeps its sign, and positive infinity is written with an explicit plus.
         return l.Log({"a", inf, "b", -inf, "c", std::nan(""), "d", -0.0});
       },
       "a=+Inf b=-Inf c=NaN d=-0", ""},
      {"bools",
       [](const Logger& l) {
         return l.Log({"a", true, "b", false});
       },
       "a=true b=false", ""},
      {"durations",
       [](const Logger& l) {
         // The first span is already in nanoseconds and takes that constructor; 10h goes through
         // the duration template, which converts it.
         return l.Log({"a", std::chrono::nanoseconds(1500us), "b", 10h});
       },
       "a=1.5ms b=10h0m0s", ""},
      {"unsupported value",
       [](const Logger& l) {
         return l.Log({"v", Value::Unsupported()});
       },
       R"(v="unsupported value type")", ""},
      // keys
      {"key with blank",
       [](const Logger& l) {
         // Keys are never quoted; the offending characters are dropped, so "my key" becomes mykey.
         return l.Log({"my key", "x"});
       },
       "mykey=x", ""},
      {"key forbidden chars",
       [](const Logger& l) {
         return l.Log({"a=b\"c\n\x01", "x"});
       },
       "abc=x", ""},
      {"key invalid utf-8",
       [](const Logger& l) {
         // 0xff is invalid and the next three bytes are a well-formed U+FFFD; both are removed,
         // which leaves k.
         return l.Log({"k\xff\xef\xbf\xbd", "x"});
       },
       "k=x", ""},
      {"key non-ascii",
       [](const Logger& l) {
         return l.Log({"cl\xc3\xa9", "x"});
       },
       "cl\xc3\xa9=x", ""},
      {"number and bool keys",
       [](const Logger& l) {
         return l.Log({42, "x", true, "y"});
       },
       "42=x true=y", ""},
      {"collection key skipped",
       [](const Logger& l) {
         // Only the pair with the collection key goes; its neighbours are written and no error is
         // returned.
         return l.Log({"a", 1, Value::Unsupported(), "x", "b", 2});
       },
       "a=1 b=2", ""},
      {"invalid key",
       [](const Logger& l) {
         // Blank, '=' and '"' are all removed, which leaves an empty key. The error costs the
         // whole record: the good pair a=1 is not written either.
         return l.Log({"a", 1, " =\"", "x"});
       },
       "", "invalid key"},
      {"nil key",
       [](const Logger& l) {
         return l.Log({nullptr, "x"});
       },
       "", "nil key"},
      // odd number of items
      {"odd single", [](const Logger& l) { return l.Log({"a"}); }, "a=(MISSING)", ""},
      {"odd three",
       [](const Logger& l) {
         // The last key has no value and gets (MISSING), so an odd list is still written rather
         // than refused.
         return l.Log({"a", 1, "b"});
       },
       "a=1 b=(MISSING)", ""},
      {"no pairs", [](const Logger& l) { return l.Log({}); }, "", ""},
  };
  Capture cap;
  Logger log = Logger::ToFd(cap.Fd(), Level::kDebug);
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.write(log);
    // Emptied for each case, failing ones included, so output can never leak into the next case on
    // the shared pipe.
    std::string out = cap.Take();
    if (!c.wantError.empty()) {
      EXPECT_EQ(err.Text(), c.wantError);
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // Must stop the test here, as back() on an empty string is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // One line feed in total proves that those inside values were escaped and a record stays on
    // one line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    out.pop_back();
    EXPECT_EQ(afterCaller(out), c.want);
  }
}

TEST(LoggerEncoding, FormatDuration) {
  // Units below the largest one stay even when zero (10h0m0s), and the micro sign is spelled as
  // its UTF-8 bytes. 3723004005006 is 3723 s and 4005006 ns, hence 1h2m3.004005006s. The magnitude
  // of the int64 minimum does not fit int64_t, so plain negation would overflow; its text ends in
  // 808 where the maximum ends in 807.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {5s, "5s"},
      {90s, "1m30s"},
      {10h, "10h0m0s"},
      {std::chrono::nanoseconds(3723004005006), "1h2m3.004005006s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(LoggerEncoding, FormatTimeInSeveralZones) {
  // The sign in a POSIX TZ string counts west of UTC, so "CET-1" is +01:00 and "EST5" is -05:00.
  // The negative case checks rounding towards the past: -1.5 s is second -2 plus half a second,
  // hence 23:59:58.5.
  struct Case {
    const char* tz;
    int64_t unixNanos;
    const char* want;
  };
  // Each case uses its own second: the formatted second is cached per thread.
  const Case cases[] = {
      {"UTC0", 1709644029123400000, "2024-03-05T13:07:09.1234Z"},
      {"UTC0", 1709644030000000000, "2024-03-05T13:07:10Z"},
      {"UTC0", 1709644031000000001, "2024-03-05T13:07:11.000000001Z"},
      {"CET-1", 1709644032500000000, "2024-03-05T14:07:12.5+01:00"},
      {"EST5", 1709644033000000000, "2024-03-05T08:07:13-05:00"},
      {"IST-5:30", 1709644034000000000, "2024-03-05T18:37:14+05:30"},
      {"UTC0", -1500000000, "1969-12-31T23:59:58.5Z"},
  };
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  std::string savedTz = saved ? saved : "";
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The cast is needed where the clock's tick is coarser than a nanosecond, as no implicit
    // conversion exists there.
    std::chrono::system_clock::time_point t{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.unixNanos))};
    // A mismatch does not end the test, so the zone is still restored below.
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
  // Tells an unset TZ from an empty one and puts back whichever it was.
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LoggerEncoding, TimeValueAndStampForms) {
  Capture cap;
  Logger log = Logger::ToFd(cap.Fd(), Level::kInfo);
  ASSERT_FALSE(log.Log({"at", std::chrono::system_clock::now()}));
  // The regex has to match the whole output, so this also shows that a time value has the same
  // form as ts.
  EXPECT_THAT(cap.Take(), MatchesRegex(std::string("ts=") + kStamp + " caller=[^ ]+ at=" + kStamp + "\n"));
  EXPECT_THAT(clock::PlainStamp(), MatchesRegex(R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9])"));
}

TEST(LoggerLevels, FilterByTheMostDetailedLevelKept) {
  struct Case {
    Level maxLevel;
    std::string written;  // initials of the level operations whose record appears
  };
  const Case cases[] = {
      {Level::kError, "e"},
      {Level::kWarn, "ew"},
      {Level::kInfo, "ewi"},
      {Level::kDebug, "ewid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.maxLevel));
    Result<Logger> log = Logger::New(Options{.maxLevel = c.maxLevel, .toFile = false, .file = ""});
    ASSERT_TRUE(log.ok());
    // The capture redirects the descriptor itself, so it also catches records that bypass stdio
    // through write(2).
    testing::internal::CaptureStdout();
    // A dropped record is no error: all of these calls return an unset Error, whether or not the
    // level is kept.
    EXPECT_FALSE(log->LogError({"op", "e"}));
    EXPECT_FALSE(log->LogWarn({"op", "w"}));
    EXPECT_FALSE(log->LogInfo({"op", "i"}));
    EXPECT_FALSE(log->LogDebug({"op", "d"}));
    EXPECT_FALSE(log->Log({"op", "none"}));  // no level value: always written
    std::string out = testing::internal::GetCapturedStdout();
    std::string written;
    for (char op : std::string("ewid")) {
      // The line feed ends the value, so " op=e\n" matches that one record only. The letters are
      // gathered in the order of severity, ready to compare with the expected initials.
      if (out.find(std::string(" op=") + op + "\n") != std::string::npos) written += op;
    }
    EXPECT_EQ(written, c.written);
    EXPECT_THAT(out, HasSubstr(" op=none\n"));
    // Only the kDebug case has all four letters, and a case has at least two as soon as warnings
    // are kept.
    EXPECT_EQ(log->Enabled(Level::kDebug), c.written.size() == 4);
    EXPECT_EQ(log->Enabled(Level::kWarn), c.written.size() >= 2);
  }
}

TEST(LoggerLevels, FirstLevelValueOfTheRecordDecides) {
  Capture cap;
  Logger log = Logger::ToFd(cap.Fd(), Level::kError);
  // A level pair given to Log counts as the record's level.
  EXPECT_FALSE(log.Log({"level", "debug", "msg", "x"}));
  // Log alone would always pass, so the empty pipe shows that the text "debug" was taken as the
  // level and held against kError.
  EXPECT_EQ(cap.Take(), "");
  // A leading level=error decides before the operation's own level.
  Logger transport = log.WithLeading({"level", "error"});
  // Enabled has to agree with the filter: the leading error level lets each record of this logger
  // through, even at debug.
  EXPECT_TRUE(transport.Enabled(Level::kDebug));
  EXPECT_FALSE(transport.LogDebug({"msg", "y"}));
  // Both level pairs are written; only the first one counts for the filter.
  EXPECT_THAT(cap.Take(), MatchesRegex("level=error ts=.* level=debug msg=y\n"));
  // Dropped records are not encoded: a context key error is not even seen.
  Logger broken = log.With({"", "x"});
  EXPECT_FALSE(broken.LogDebug({"msg", "dropped"}));
  // The same logger at a kept level does reach the encoder, where the empty context key fails.
  EXPECT_EQ(broken.LogError({"msg", "kept"}).Text(), "invalid key");
  EXPECT_EQ(cap.Take(), "");
}

TEST(LoggerContext, PairOrder) {
  Capture cap;
  Logger base = Logger::ToFd(cap.Fd(), Level::kDebug);
  // The odd list is completed with (MISSING) as context; otherwise the level pair that follows
  // would be taken as the value of "odd".
  Logger sub = base.With({"system", "streamer"}).With({"component", "x", "odd"});
  // Each WithLeading call puts its pairs before the earlier leading ones, so first=1 precedes
  // level=error. Trailing context stays behind ts and caller.
  Logger transport = base.WithLeading({"level", "error"})
                         .With({"system", "http.transport", "msg", "error occurred"})
                         .WithLeading({"first", 1});
  ASSERT_FALSE(sub.LogWarn({"msg", "Waiting for remaining subscriber subroutines...\n"}));
  EXPECT_THAT(cap.Take(), MatchesRegex(std::string("ts=") + kStamp +
                                       R"( caller=logger_test\.cpp:[0-9]+ system=streamer component=x )"
                                       R"(odd=\(MISSING\) level=warn )"
                                       R"(msg="Waiting for remaining subscriber subroutines\.\.\.\\n")"
                                       "\n"));
  // Log adds no level of its own, so the only level in the line is the leading one.
  ASSERT_FALSE(transport.Log({"err", Error("broken pipe")}));
  EXPECT_THAT(cap.Take(), MatchesRegex(std::string("first=1 level=error ts=") + kStamp +
                                       R"( caller=[^ ]+ system=http\.transport )"
                                       R"(msg="error occurred" err="broken pipe")"
                                       "\n"));
  // Deriving never changes the origin.
  ASSERT_FALSE(base.LogInfo({"msg", "plain"}));
  EXPECT_THAT(cap.Take(), MatchesRegex(std::string("ts=") + kStamp + " caller=[^ ]+ level=info msg=plain\n"));
}

TEST(LoggerContext, CallerNamesTheCallingLine) {
  Capture cap;
  Logger log = Logger::ToFd(cap.Fd(), Level::kDebug);
  Logger derived = log.With({"k", "v"});
  // clang-format off
  ASSERT_FALSE(log.LogInfo({"msg", "a"})); const int lineA = __LINE__;
  // __LINE__ has to share the source line with the call it describes. The derived logger must
  // report this line, not the one where With was called.
  ASSERT_FALSE(derived.LogError({"msg", "b"})); const int lineB = __LINE__;
  // clang-format on
  std::string out = cap.Take();
  EXPECT_THAT(out, HasSubstr(" caller=logger_test.cpp:" + std::to_string(lineA) + " level=info"));
  EXPECT_THAT(out, HasSubstr(" caller=logger_test.cpp:" + std::to_string(lineB) + " k=v"));
}

TEST(LoggerOutput, WriteErrorIsReturned) {
  // Descriptor -1 is never open, so each write fails with EBADF without the test having to break a
  // real file.
  Logger log = Logger::ToFd(-1, Level::kDebug);
  EXPECT_EQ(log.LogInfo({"msg", "x"}).Text(), "write fd -1: bad file descriptor");
  EXPECT_FALSE(log.LogDebug({"msg", "x"}).Text().empty());
}

TEST(LoggerOutput, FileThatCannotBeOpened) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  // An absent parent directory is reported, not created, and the error names the path as it was
  // given.
  const Case cases[] = {
      {"", "open : no such file or directory"},
      {dir.Path("no/such/dir.log"), "open " + dir.Path("no/such/dir.log") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Logger> log = Logger::New(fileLog(c.path));
    // Has to stop on success, since error() is read next.
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().Text(), c.want);
  }
}

TEST(LoggerOutput, FileAppendsAndIsCreatedReadableByAll) {
  TempDir dir;
  std::string path = dir.Path("kestrel.log");
  { std::ofstream(path) << "earlier line\n"; }
  // With mask 022 the write bits of group and others are cleared whatever mask the test run
  // started with, so 0644 can be checked exactly.
  mode_t old = ::umask(022);
  Result<Logger> log = Logger::New(fileLog(path));
  ASSERT_TRUE(log.ok()) << log.error().Text();
  ASSERT_FALSE(log->LogInfo({"msg", "appended"}));
  // The line from before must still come first, which proves the file is opened for append and not
  // truncated.
  EXPECT_THAT(readFile(path), MatchesRegex("earlier line\nts=.* msg=appended\n"));
  std::string fresh = dir.Path("fresh.log");
  // The logger dies with this statement; the file it created stays for stat.
  ASSERT_TRUE(Logger::New(fileLog(fresh)).ok());
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old);
}

TEST(LoggerOutput, HangupReopensRenamedFile) {
  TempDir dir;
  std::string path = dir.Path("kestrel.log");
  Result<Logger> log = Logger::New(fileLog(path));
  ASSERT_TRUE(log.ok()) << log.error().Text();
  ASSERT_FALSE(log->LogInfo({"msg", "before"}));
  // An open descriptor follows the file through a rename, so without a reopen later records would
  // go on landing in the ".1" file.
  std::filesystem::rename(path, path + ".1");

  // The capture has to start before the signal, because the note on stderr comes from the reopen
  // task at a time of its own.
  testing::internal::CaptureStderr();
  ASSERT_EQ(::raise(SIGHUP), 0);
  // The old name is free after the rename, so its return shows that the file was opened anew.
  bool reopened = waitFor([&] { return std::filesystem::exists(path); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened);
  ASSERT_FALSE(log->LogInfo({"msg", "after"}));

  EXPECT_THAT(err, MatchesRegex(".*: Reopening \"" + path + "\"\n"));
  // [^\n]* cannot cross a line, so the match also proves that exactly one record is in each file.
  EXPECT_THAT(readFile(path + ".1"), MatchesRegex("ts=[^\n]* msg=before\n"));
  EXPECT_THAT(readFile(path), MatchesRegex("ts=[^\n]* msg=after\n"));
}

// The signal mask of this process's thread named `name`, from /proc.
std::optional<uint64_t> blockedSignalsOf(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends comm with a line feed, which the comparison has to include.
    if (readFile(task.path() / "comm") != name + "\n") continue;
    std::istringstream status(readFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // "SigBlk:" is seven characters long; stoull skips the tab after it and reads the mask as
      // hex.
      if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return std::nullopt;
}

// The reopen task sleeps in read() for good: a stop signal the kernel handed
// to it would not be acted on at once under the thread sanitizer, so it
// takes none; the thread that started it keeps its own mask.
TEST(LoggerOutput, TheReopenTaskTakesNoStopSignal) {
  TempDir dir;
  Result<Logger> log = Logger::New(fileLog(dir.Path("kestrel.log")));
  ASSERT_TRUE(log.ok()) << log.error().Text();
  std::optional<uint64_t> blocked;
  // The task may not have started or taken its name yet, so the lookup is repeated. The assignment
  // inside the condition keeps the mask from the try that succeeded.
  ASSERT_TRUE(waitFor([&] { return (blocked = blockedSignalsOf("log-reopen")).has_value(); }));
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    // Signal n is bit n - 1 of the mask: SIGTERM is 15 and so bit 14.
    EXPECT_TRUE(*blocked & (uint64_t{1} << (signo - 1))) << strsignal(signo);
  }
  sigset_t own;
  // With a null new set the call changes nothing and just reports the mask of this thread.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &own), 0);
  EXPECT_FALSE(sigismember(&own, SIGTERM));
}

TEST(LoggerOutput, FailedReopenFailsWritesUntilALaterOneSucceeds) {
  TempDir dir;
  std::string sub = dir.Path("logs");
  std::filesystem::create_directory(sub);
  std::string path = sub + "/kestrel.log";
  Result<Logger> log = Logger::New(fileLog(path));
  ASSERT_TRUE(log.ok()) << log.error().Text();
  // Deleting the directory does not affect the descriptor already open; writes go on working until
  // the signal makes the reopen fail.
  std::filesystem::remove_all(sub);

  testing::internal::CaptureStderr();
  ASSERT_EQ(::raise(SIGHUP), 0);
  // Records are written until one returns an error, which is the first sign that the reopen task
  // has run.
  bool failed = waitFor([&] { return static_cast<bool>(log->LogInfo({"msg", "lost"})); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  // The old file is not kept as a fallback: after the failed reopen, writes report it as closed.
  EXPECT_EQ(log->LogInfo({"msg", "lost"}).Text(), "write " + path + ": file already closed");
  EXPECT_THAT(err, HasSubstr(": Error reopening: open " + path + ": no such file or directory\n"));

  std::filesystem::create_directory(sub);
  testing::internal::CaptureStderr();
  ASSERT_EQ(::raise(SIGHUP), 0);
  // The loop ends with the first record that gets through, so the new file holds exactly one
  // "back" line.
  bool recovered = waitFor([&] { return !log->LogInfo({"msg", "back"}); });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovered);
  EXPECT_THAT(readFile(path), MatchesRegex("ts=[^\n]* msg=back\n"));
}

TEST(LoggerConcurrency, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  std::string path = dir.Path("kestrel.log");
  Result<Logger> log = Logger::New(fileLog(path, Level::kDebug));
  ASSERT_TRUE(log.ok()) << log.error().Text();
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  const std::string payload(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    // Each thread owns a derived logger, but all of them write to the same output. The copy is
    // made here, before the thread starts, so it holds the t of this round.
    writers.emplace_back([&, copy = log->With({"writer", t})] {
      for (int i = 0; i < kRecords; i++) {
        // A failed ASSERT leaves only this lambda; the other writers go on and are still joined.
        ASSERT_FALSE(copy.LogInfo({"seq", i, "payload", payload}));
      }
    });
  }
  // The file is read only after all writers have finished, so no line can be half written for lack
  // of time.
  for (auto& w : writers) w.join();

  std::ifstream in(path);
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    // ts=... caller=logger_test.cpp:N writer=W level=info seq=S payload=xxx...
    ASSERT_EQ(line.rfind("ts=", 0), 0u) << line;
    ASSERT_NE(line.find(" caller=logger_test.cpp:"), std::string::npos) << line;
    std::string rest = afterCaller(line);
    // used starts at 0 because sscanf does not set it when the text after the second number
    // differs; the payload comparison below then fails.
    int writer = -1, seq = -1, used = 0;
    // %n stores the number of characters read so far and is not counted in the result, hence 2 and
    // not 3.
    ASSERT_EQ(std::sscanf(rest.c_str(), "writer=%d level=info seq=%d payload=%n", &writer, &seq, &used), 2) << line;
    // Compares the whole rest of the line, so a foreign fragment or a cut payload of any length is
    // found.
    ASSERT_EQ(rest.substr(static_cast<size_t>(used)), payload) << line;
    seen.emplace(writer, seq);
  }
  // The set holds distinct pairs, so 4 * 2000 = 8000 entries mean that every record of every
  // writer arrived.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace kestrel::logger
