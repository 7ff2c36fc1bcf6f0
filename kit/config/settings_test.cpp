// Tests of Settings: loading, key look-up rules, defaults and the getters'
// conversion table.

#include "kit/config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/config/convert.h"

namespace kestrel::config {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The stream is a temporary, flushed and closed at the end of its statement, so the file is
  // complete before its path is returned. Writing an existing name truncates it, which lets
  // ConversionTable reuse one directory and one name for each row.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The defaults the service's entry point installs.
Settings serviceSettings() {
  Settings s = Settings::Default();
  // Default() hands out a map that its results share, so a new map takes its place before the
  // entries are added. Filling the shared one would carry these keys into the tests that start
  // from Settings::Default().
  s.defaultValues = std::make_shared<std::map<std::string, Value>>();
  (*s.defaultValues)["metrics.namespace"] = Value::String("micro_service");
  (*s.defaultValues)["metrics.collectors"] = Value::List({Value::Map({{"name", Value::String("default_metric")}})});
  (*s.defaultValues)["general.bind_address"] = Value::String("localhost");
  (*s.defaultValues)["general.bind_port"] = Value::Int(5566);
  (*s.defaultValues)["general.event_age_warning"] = Value::String("10h");
  return s;
}

// Both paths name the same file, so a failed first attempt cannot be masked by a fallback that
// loads something else. The error is checked with EXPECT because gtest's ASSERT macros need a
// function that returns void.
Settings loadText(const TempDir& dir, const std::string& yaml, const std::string& name = "c.yaml") {
  Settings s = serviceSettings();
  s.primaryPath = s.defaultPath = dir.Write(name, yaml);
  Error err = s.Load();
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// One row per stored value: what every getter reads from it.
struct GetterCase {
  const char* yaml;  // written as "v: <yaml>"; nullptr: key absent
  std::string str;
  int64_t i64;
  // The low 32 bits of i64: 4294967297 is 2^32 + 1 and gives 1, INT64_MIN gives 0.
  int32_t i32;
  bool on;
  // Not the same conversion as i64: quoted "8.5" gives 8 here and 0 there, quoted "017" gives 17
  // against octal 15, and true gives 0 against 1.
  int64_t nanos;
  std::vector<std::string> slice;
};

// Each row travels from YAML text through Load to the getters, so it covers scalar resolution as
// well as conversion. That is why quoting changes a row: plain 0x1F is already the integer 31 when
// a getter sees it, while quoted "0x1F" arrives as text, which GetInt can parse but GetDuration
// cannot.
TEST(SettingsGetters, ConversionTable) {
  const std::vector<GetterCase> cases = {
      // absent, null and the empty value
      {nullptr, "", 0, 0, false, 0, {}},
      {"~", "", 0, 0, false, 0, {}},
      {"", "", 0, 0, false, 0, {}},
      // integers: plain (YAML int) and quoted (text) read the same as text
      {"8080", "8080", 8080, 8080, true, 8080, {"8080"}},
      {"\"8080\"", "8080", 8080, 8080, false, 8080, {"8080"}},
      {"0", "0", 0, 0, false, 0, {"0"}},
      {"-12", "-12", -12, -12, true, -12, {"-12"}},
      {"0x1F", "31", 31, 31, true, 31, {"31"}},
      {"0o17", "15", 15, 15, true, 15, {"15"}},
      {"4294967297", "4294967297", 4294967297, 1, true, 4294967297, {"4294967297"}},
      // floats: shortest decimal text, cut toward zero for integers
      {"1.5", "1.5", 1, 1, true, 1, {"1.5"}},
      {"-2.7", "-2.7", -2, -2, true, -2, {"-2.7"}},
      {"1.5e3", "1500", 1500, 1500, true, 1500, {"1500"}},
      {"0.1", "0.1", 0, 0, true, 0, {"0.1"}},
      {"1e21", "1000000000000000000000", INT64_MIN, 0, true, INT64_MIN, {"1000000000000000000000"}},
      // text parsed as an integer: base prefixes, leading-0 octal, zero fraction
      {"\"8.00\"", "8.00", 8, 8, false, 8, {"8.00"}},
      {"\"8.5\"", "8.5", 0, 0, false, 8, {"8.5"}},
      {"\"0x1F\"", "0x1F", 31, 31, false, 0, {"0x1F"}},
      {"\"017\"", "017", 15, 15, false, 17, {"017"}},
      {"\"-0b101\"", "-0b101", -5, -5, false, 0, {"-0b101"}},
      {"\"+1_000\"", "+1_000", 1000, 1000, false, 0, {"+1_000"}},
      {"\"12abc\"", "12abc", 0, 0, false, 0, {"12abc"}},
      {"\"99999999999999999999\"", "99999999999999999999", 0, 0, false, 0, {"99999999999999999999"}},
      // booleans: only YAML true/false; yes/on are text
      {"true", "true", 1, 1, true, 0, {"true"}},
      {"false", "false", 0, 0, false, 0, {"false"}},
      {"yes", "yes", 0, 0, false, 0, {"yes"}},
      {"on", "on", 0, 0, false, 0, {"on"}},
      {"\"t\"", "t", 0, 0, true, 0, {"t"}},
      {"\"True\"", "True", 0, 0, true, 0, {"True"}},
      {"\"1\"", "1", 1, 1, true, 1, {"1"}},
      {"\"tRUE\"", "tRUE", 0, 0, false, 0, {"tRUE"}},
      // durations: units, a bare count of nanoseconds, a blank before the unit
      {"36000", "36000", 36000, 36000, true, 36000, {"36000"}},
      {"10h", "10h", 0, 0, false, 36000000000000, {"10h"}},
      {"10 h", "10 h", 0, 0, false, 0, {"10", "h"}},
      {"1m30s", "1m30s", 0, 0, false, 90000000000, {"1m30s"}},
      {"-1.5ms", "-1.5ms", 0, 0, false, -1500000, {"-1.5ms"}},
      {"250µs", "250µs", 0, 0, false, 250000, {"250µs"}},
      {"\"1.5\"", "1.5", 0, 0, false, 1, {"1.5"}},
      // string slices: split at runs of white space, never at commas
      {"\"a:1 b:2\tc:3\"", "a:1 b:2\tc:3", 0, 0, false, 0, {"a:1", "b:2", "c:3"}},
      {"\"a:1,b:2\"", "a:1,b:2", 0, 0, false, 0, {"a:1,b:2"}},
      // collections read as zero values except by GetStringSlice
      {"[a, 2, 2.5, true, ~]", "", 0, 0, false, 0, {"a", "2", "2.5", "true", ""}},
      {"{x: 1}", "", 0, 0, false, 0, {}},
  };
  TempDir dir;
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.yaml ? c.yaml : "(absent)");
    // An absent key still needs a document that is a valid mapping, hence the unrelated "other:
    // 1". The row with the empty string is a different case: "v: " and a newline store a null
    // under the key.
    Settings s = loadText(dir, c.yaml ? std::string("v: ") + c.yaml + "\n" : "other: 1\n");
    EXPECT_EQ(s.GetString("v"), c.str);
    EXPECT_EQ(s.GetInt("v"), c.i64);
    EXPECT_EQ(s.GetInt64("v"), c.i64);
    EXPECT_EQ(s.GetInt32("v"), c.i32);
    EXPECT_EQ(s.GetBool("v"), c.on);
    EXPECT_EQ(s.GetDuration("v"), nanoseconds(c.nanos));
    EXPECT_EQ(s.GetStringSlice("v"), c.slice);
  }
}

// Calls the parser directly, because through a getter a refused text and a real zero both read as
// 0. A leading 0 means octal, so "052" is 5 * 8 + 2 = 42 and "08" is refused; the YAML resolver
// differs and reads a plain 052 as decimal 52. One underscore may stand between digits or after a
// base prefix.
TEST(SettingsGetters, ParseIntRules) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"0x2a", 42},
      {"0X2A", 42},
      {"0o52", 42},
      {"052", 42},
      {"0b101010", 42},
      {"-0x2a", -42},
      {"0x_2a", 42},
      {"4_2", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"4__2", std::nullopt},
      {"_42", std::nullopt},
      {"42_", std::nullopt},
      {" 42", std::nullopt},
      {"4.2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert::ParseInt(c.text), c.want) << c.text;
  }
}

// The result counts nanoseconds: "1h2m3s4ms5us6ns" is 3723 s plus 4005006 ns. A unit is required
// except for "0", so the bare counts that GetDuration accepts are refused here. The long rows sit
// on the edges of int64_t, where the negative side reaches one nanosecond further.
TEST(SettingsGetters, ParseDurationRules) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1.5h", 5400000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1μs", 1000},  // Greek mu as well as the micro sign
      {"0.1ns", 0},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", std::nullopt},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"", std::nullopt},
      {"5", std::nullopt},
      {".s", std::nullopt},
      {"5d", std::nullopt},
      {"5 s", std::nullopt},
      {"s", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert::ParseDuration(c.text), c.want) << c.text;
  }
}

TEST(SettingsKeys, CaseInsensitiveKeysCaseSensitiveValues) {
  TempDir dir;
  Settings s = loadText(dir, "General:\n  Bind_Port: 8080\n  Log_Target: File\n");
  EXPECT_EQ(s.GetString("general.bind_port"), "8080");
  EXPECT_EQ(s.GetString("GENERAL.BIND_PORT"), "8080");
  EXPECT_EQ(s.GetString("general.log_target"), "File");
}

// Some member names here contain dots themselves, so one key can match in several ways. For
// "a.b.y" the member "a.b" exists but holds only x; the search has to back up to a, then b, to
// find 2. Stopping at the first matching member would lose that value.
TEST(SettingsKeys, LongestRunOfPartsIsTriedFirst) {
  TempDir dir;
  Settings s = loadText(dir,
                        "general.bind_port: 9000\n"
                        "kafka:\n  queue.max: 7\n  queue:\n    max: 8\n    min: 1\n"
                        "a.b:\n  x: 1\n"
                        "a:\n  b:\n    y: 2\n");
  EXPECT_EQ(s.GetString("general.bind_port"), "9000");
  EXPECT_EQ(s.GetInt("kafka.queue.max"), 7);  // "queue.max" outranks queue -> max
  EXPECT_EQ(s.GetInt("kafka.queue.min"), 1);
  EXPECT_EQ(s.GetInt("a.b.x"), 1);
  EXPECT_EQ(s.GetInt("a.b.y"), 2);  // the longer run leads nowhere: the shorter one is tried
}

TEST(SettingsDefaults, FileValuesOverrideDefaults) {
  TempDir dir;
  Settings s = loadText(dir, "general:\n  bind_address: 0.0.0.0\n");
  EXPECT_EQ(s.GetString("general.bind_address"), "0.0.0.0");
  EXPECT_EQ(s.GetString("general.bind_port"), "5566");
  EXPECT_EQ(s.GetDuration("general.event_age_warning"), std::chrono::hours(10));
  EXPECT_EQ(s.GetString("metrics.namespace"), "micro_service");
}

// Here general is text and can have no members, and that blocks the default general.* keys instead
// of letting them show through. A null in the same place does not block them, as the next test
// checks.
TEST(SettingsDefaults, ScalarAboveTheKeyHidesDefaults) {
  TempDir dir;
  Settings s = loadText(dir, "general: plain\n");
  EXPECT_EQ(s.GetString("general"), "plain");
  EXPECT_EQ(s.GetString("general.bind_address"), "");
  EXPECT_EQ(s.GetString("general.bind_port"), "");
  EXPECT_EQ(s.GetDuration("general.event_age_warning"), nanoseconds(0));
  EXPECT_EQ(s.GetString("metrics.namespace"), "micro_service");  // other sections keep theirs
}

TEST(SettingsDefaults, NullInTheFileFallsBackToTheDefault) {
  TempDir dir;
  Settings s = loadText(dir, "general:\nmetrics:\n  collectors:\n");
  EXPECT_EQ(s.GetString("general.bind_port"), "5566");
  Value collectors = s.Get("metrics.collectors");
  ASSERT_EQ(collectors.kind(), Value::Kind::kList);
  ASSERT_EQ(collectors.Items().size(), 1u);
  EXPECT_EQ(collectors.Items()[0].Members()[0].second.AsString(), "default_metric");
}

// A list is taken whole from one side, with no merging of elements, so default_metric is gone.
// Mapping keys inside list items are lower-cased too and keep their document order.
TEST(SettingsDefaults, FileListReplacesDefaultListWhole) {
  TempDir dir;
  Settings s = loadText(dir, "metrics:\n  collectors:\n    - Name: a\n      TYPE: counter\n");
  Value collectors = s.Get("metrics.collectors");
  ASSERT_EQ(collectors.Items().size(), 1u);
  const auto& members = collectors.Items()[0].Members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "name");
  EXPECT_EQ(members[1].first, "type");
  EXPECT_EQ(members[1].second.AsString(), "counter");
}

// Works without Load, on the reader that Default() supplies. The two keys differ in case but share
// one branch, so "a" ends up with the members b and c.
TEST(SettingsDefaults, SetDefaultBuildsNestedEntries) {
  Settings s = Settings::Default();
  s.SetDefault("A.B", Value::Int(1));
  s.SetDefault("a.c", Value::String("x"));
  EXPECT_EQ(s.GetInt("a.b"), 1);
  EXPECT_EQ(s.GetString("a.c"), "x");
  EXPECT_EQ(s.Get("a").Members().size(), 2u);
  s.SetDefault("a", Value::Int(3));  // replaces the whole branch
  EXPECT_EQ(s.GetInt("a.b"), 0);
  EXPECT_EQ(s.GetInt("a"), 3);
}

TEST(SettingsLoad, DefaultSettingsShareOneDefaultsMap) {
  Settings a = Settings::Default();
  Settings b = Settings::Default();
  EXPECT_EQ(a.primaryPath, ".");
  EXPECT_EQ(a.defaultPath, ".");
  // Without this check two null pointers would compare equal below and the test would pass for
  // nothing.
  ASSERT_TRUE(a.defaultValues);
  EXPECT_EQ(a.defaultValues.get(), b.defaultValues.get());
}

TEST(SettingsLoad, OtherExtensionIsParsedAsYaml) {
  TempDir dir;
  Settings s = loadText(dir, "kafka:\n  topic: events\n", "kestrel.conf");
  EXPECT_EQ(s.GetString("kafka.topic"), "events");
}

// ParseYamlDocument turns an empty document into an empty mapping, not an error, so the defaults
// answer for the keys they hold.
TEST(SettingsLoad, EmptyFileGivesDefaultsOnly) {
  TempDir dir;
  Settings s = loadText(dir, "");
  EXPECT_EQ(s.GetString("general.bind_address"), "localhost");
  EXPECT_EQ(s.GetString("kafka.topic"), "");
}

TEST(SettingsLoad, CopiesShareTheLoadedValues) {
  TempDir dir;
  Settings s = loadText(dir, "kafka:\n  topic: events\n");
  Settings copy = s;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  EXPECT_EQ(copy.GetString("kafka.topic"), "events");
}

// The second file has no topic; if Load merged into the earlier tree, "events" would still be
// found.
TEST(SettingsLoad, ReloadStartsFromAFreshReader) {
  TempDir dir;
  Settings s = loadText(dir, "kafka:\n  topic: events\n");
  s.primaryPath = s.defaultPath = dir.Write("b.yaml", "kafka:\n  acks: 1\n");
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetString("kafka.topic"), "");
  EXPECT_EQ(s.GetInt("kafka.acks"), 1);
}

struct FallbackCase {
  const char* name;
  std::string primary;  // "@name" is a file in the test directory
  std::string fallback;
  // A regular expression, so the brackets in "[]" are escaped; finalError is compared as exact
  // text and has them bare.
  std::string stderrRegex;  // the first attempt's error, as in the stderr line
  std::string finalError;   // "" when the second attempt loads
};

// An error is returned only when the second attempt fails as well; the first one's error goes to
// stderr with the path tried next. With an empty fallback that line ends after "trying ", yet the
// returned error names the primary path, which shows that the primary was retried.
TEST(SettingsLoad, FallbackPathAndErrors) {
  TempDir dir;
  std::string good = dir.Write("good.yaml", "kafka:\n  topic: t\n");
  std::string bad = dir.Write("bad.yaml", "kafka: [unclosed\n");
  std::string missing = dir.Path("missing.yaml");
  std::filesystem::create_directory(dir.Path("sub"));
  std::string sub = dir.Path("sub");
  const std::vector<FallbackCase> cases = {
      {"missing primary", missing, good, "open " + missing + ": no such file or directory", ""},
      {"invalid primary", bad, good, "While parsing config: yaml-cpp: error at line .*", ""},
      {"empty primary", "", good, R"(Config File "config" Not Found in "\[\]")", ""},
      {"directory primary", sub, good, "read " + sub + ": is a directory", ""},
      {"both missing", missing, missing, "open " + missing + ": no such file or directory",
       "open " + missing + ": no such file or directory"},
      {"both empty", "", "", R"(Config File "config" Not Found in "\[\]")",
       R"(Config File "config" Not Found in "[]")"},
      {"empty fallback retries primary", missing, "", "open " + missing + ": no such file or directory",
       "open " + missing + ": no such file or directory"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = serviceSettings();
    s.primaryPath = c.primary;
    s.defaultPath = c.fallback;
    testing::internal::CaptureStderr();
    Error err = s.Load();
    std::string line = testing::internal::GetCapturedStderr();
    // MatchesRegex must match the whole string, so output before the time stamp or a missing line
    // end fails the row.
    EXPECT_THAT(line,
                MatchesRegex(R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] config - error - )" +
                             c.stderrRegex + " - trying " + c.fallback + "\n"));
    if (c.finalError.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(s.GetString("kafka.topic"), "t");
    } else {
      EXPECT_EQ(err.Text(), c.finalError);
      EXPECT_EQ(s.GetString("general.bind_address"), "localhost");  // defaults still installed
    }
  }
}

// Documents that cannot be loaded, each refused with its reason. A bad
// escape in a quoted value (a password, say) is reported by its place only:
// the parser's message would quote part of the value.
TEST(SettingsLoad, InvalidDocumentsAreRefusedWithTheirReason) {
  // 150 nested lists, beyond the 100 levels that fromNode copies.
  std::string deep;
  for (int i = 0; i < 150; i++) deep = "[" + deep + "]";
  // a0 lists 10 scalars and each later anchor lists the previous one 10 times, so a7 stands for
  // 10^8 values in a text of under a kilobyte. The copy has to stop at its budget rather than
  // expand them.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; i++) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; j++) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // Depth and size share one message, whose numbers must follow kMaxDepth and kMaxValues in
  // yaml_document.cpp.
  const std::string tooBig =
      "While parsing config: the document nests deeper than 100 levels or holds more than "
      "1000000 values (an alias inside its own anchor?)";
  // The expected columns point just past the bad escape: in the first secret the opening quote is
  // column 20, "hun" fills 21 to 23 and the escape 24 and 25, which gives 26.
  const struct Case {
    const char* name;
    std::string yaml;
    // A Matcher, so that rows can mix exact text with patterns. The rows with secrets use exact
    // text, which also proves that nothing of the value follows the message.
    testing::Matcher<std::string> error;
    std::vector<std::string> neverShown;  // on standard error (the fallback's line)
  } cases[] = {
      {"not YAML", "a: b: c\n", MatchesRegex("While parsing config: yaml-cpp: error at line 1.*"), {}},
      {"unknown escape in a secret",
       "kafka:\n  client:\n    sasl.password: \"hun\\qter2\"\n",
       testing::Eq("While parsing config: yaml-cpp: error at line 3, column 26: unknown escape character"),
       {"qter"}},
      {"bad unicode escape in a secret",
       "kafka:\n  client:\n    sasl.password: \"hunter2\\udaaa\"\n",
       testing::Eq("While parsing config: yaml-cpp: error at line 3, column 34: invalid unicode"),
       {"daaa"}},
      {"top level not a mapping", "- a\n- b\n", MatchesRegex("While parsing config: .*not a mapping"), {}},
      {"alias inside its own anchor", "k: &c\n  - x\n  - again: *c\n", testing::Eq(tooBig), {}},
      {"150 levels", "k: " + deep + "\n", testing::Eq(tooBig), {}},
      {"aliases of aliases, 10^8 values", bomb, testing::Eq(tooBig), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings s = serviceSettings();
    // With both paths on the bad file, the same error goes to stderr in the fallback line and is
    // also returned, so one Load covers both outputs.
    s.primaryPath = s.defaultPath = dir.Write("bad.yaml", c.yaml);
    testing::internal::CaptureStderr();
    Error err = s.Load();
    const std::string fallbackLine = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err.Text(), c.error);
    for (const std::string& secret : c.neverShown) {
      EXPECT_EQ(fallbackLine.find(secret), std::string::npos) << fallbackLine;
    }
  }
}

// The readers look up a file list, a file integer and a default without locking. A data race is
// likeliest to show when this runs under a thread sanitizer.
TEST(SettingsConcurrency, ManyReadersWithoutLocks) {
  TempDir dir;
  Settings s = loadText(dir, "kafka:\n  brokers: a b c\n  acks: 1\n");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([copy = s] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(copy.GetStringSlice("kafka.brokers").size(), 3u);
        ASSERT_EQ(copy.GetInt32("kafka.acks"), 1);
        ASSERT_EQ(copy.GetString("general.bind_port"), "5566");
      }
    });
  }
  // A std::thread destroyed while still joinable ends the process, so the threads are joined
  // before the vector goes.
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace kestrel::config
