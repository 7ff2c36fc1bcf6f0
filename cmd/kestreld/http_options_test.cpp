// The main listener's limits as read from the configuration: defaults for
// absent keys, the values given, and a start-up error for unusable ones.
#include "cmd/kestreld/http_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace kestrel::kestreld {
namespace {

using namespace std::chrono_literals;

// Passes small YAML texts through a real file and config::Settings to HTTPOptions, UnreadyGrace
// and DebugRoutes, then compares the values or error texts they return. The helper gives each text
// a temporary directory of its own and deletes it before returning, so the tests work only with
// the settings already loaded. Every table row loads afresh and shares nothing with the others.
config::Settings load(const std::string& yaml) {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrel-http-options-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // directory name only after this call.
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/kestrel.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load reads it.
  std::ofstream(path) << yaml;
  config::Settings s = config::Settings::Default();
  // A new, empty defaults map keeps preset values out, so a key missing from the YAML is tested as
  // absent.
  s.defaultValues = std::make_shared<std::map<std::string, config::Value>>();
  // Both paths name the test's file, so neither can point to a configuration installed on the
  // machine.
  s.primaryPath = s.defaultPath = path;
  EXPECT_FALSE(s.Load());
  std::filesystem::remove_all(dir);
  return s;
}

Result<httpserver::Options> fromYaml(const std::string& yaml) { return HTTPOptions(load(yaml)); }

TEST(HTTPOptions, AbsentKeysTakeTheDefaultsAndGivenOnesAreRead) {
  // The section exists but holds none of the keys under test. HTTPOptions then leaves each field
  // as httpserver::Options initialised it, so these checks also pin that type's initial values.
  auto defaults = fromYaml("general:\n  bind_port: 1\n");
  ASSERT_TRUE(defaults.ok()) << defaults.error().Text();
  EXPECT_EQ(defaults->maxBodyBytes, 8u << 20);
  EXPECT_EQ(defaults->readTimeout, 30s);
  EXPECT_EQ(defaults->idleTimeout, 75s);
  EXPECT_EQ(defaults->writeTimeout, 30s);
  EXPECT_EQ(defaults->maxConnections, 10000u);

  // The mixed-case names check that key lookup ignores case. The 1ms timeout is the smallest span
  // accepted, since readSpan refuses only what is below it.
  auto given = fromYaml(
      "General:\n  Max_Body_Bytes: 1000\n  read_timeout: 2s\n  idle_timeout: 1m30s\n  write_timeout: 1ms\n"
      "  max_connections: 50\n");
  ASSERT_TRUE(given.ok()) << given.error().Text();
  EXPECT_EQ(given->maxBodyBytes, 1000u);
  EXPECT_EQ(given->readTimeout, 2s);
  EXPECT_EQ(given->idleTimeout, 90s);
  EXPECT_EQ(given->writeTimeout, 1ms);
  EXPECT_EQ(given->maxConnections, 50u);
}

// Each row spoils a single key, because HTTPOptions returns at the first error. "read_timeout: 30"
// reads as 30 nanoseconds, falls under the 1ms minimum, and is quoted back as written.
TEST(HTTPOptions, UnusableValuesStopStartUpWithTheKeyAndValue) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"general:\n  max_body_bytes: 0\n", "general.max_body_bytes must be a positive number of bytes, not \"0\""},
      {"general:\n  max_body_bytes: 8MB\n", "general.max_body_bytes must be a positive number of bytes, not \"8MB\""},
      {"general:\n  max_body_bytes: -5\n", "general.max_body_bytes must be a positive number of bytes, not \"-5\""},
      {"general:\n  read_timeout: 30\n",
       "general.read_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"30\""},
      {"general:\n  idle_timeout: -1s\n",
       "general.idle_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"-1s\""},
      {"general:\n  write_timeout: 10 s\n",
       "general.write_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"10 s\""},
      {"general:\n  max_connections: 0\n",
       "general.max_connections must be a positive number of connections, not \"0\""},
      {"general:\n  max_connections: many\n",
       "general.max_connections must be a positive number of connections, not \"many\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto options = fromYaml(c.yaml);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().Text(), c.error);
  }
}

// The rows cover each branch of the check. "0" and "soon" both read as zero, but only text
// starting with the digit 0 is accepted as a zero; "5" is 5 nanoseconds, which lies between zero
// and 1ms and is refused.
TEST(UnreadyGrace, DefaultGivenOrRefused) {
  const struct {
    const char* yaml;
    std::chrono::nanoseconds grace;  // -1: refused
  } cases[] = {
      {"general:\n  bind_port: 1\n", kDefaultUnreadyGrace},
      {"general:\n  unready_grace: 0s\n", 0s},
      {"general:\n  unready_grace: 0\n", 0s},
      {"general:\n  unready_grace: 12s\n", 12s},
      {"general:\n  unready_grace: 1500ms\n", 1500ms},
      {"general:\n  unready_grace: -1s\n", -1ns},
      {"general:\n  unready_grace: 5\n", -1ns},  // nanoseconds: a unit forgotten
      {"general:\n  unready_grace: soon\n", -1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto grace = UnreadyGrace(load(c.yaml));
    // Accepted spans are never negative, so a negative expectation can mark a refusal. Such rows
    // compare only the fixed part of the message, not the quoted value.
    if (c.grace < 0ns) {
      ASSERT_FALSE(grace.ok());
      EXPECT_NE(grace.error().Text().find("general.unready_grace must be a span of 0s or more"), std::string::npos);
    } else {
      ASSERT_TRUE(grace.ok()) << grace.error().Text();
      EXPECT_EQ(*grace, c.grace);
    }
  }
}

// An absent key turns the routes on through the IsNull test; a key that is present goes through
// GetBool, whether its value is quoted or plain.
TEST(DebugRoutes, OnUnlessSetToFalse) {
  const struct {
    const char* yaml;
    bool on;
  } cases[] = {
      {"general:\n  bind_port: 1\n", true},
      {"general:\n  debug_routes: true\n", true},
      {"general:\n  debug_routes: false\n", false},
      {"general:\n  debug_routes: \"false\"\n", false},
      {"general:\n  debug_routes: no\n", false},  // plain text: not a true value
  };
  for (const auto& c : cases) EXPECT_EQ(DebugRoutes(load(c.yaml)), c.on) << c.yaml;
}

}  // namespace
}  // namespace kestrel::kestreld
