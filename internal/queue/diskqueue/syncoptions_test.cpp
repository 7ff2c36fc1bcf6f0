// buffer.sync and buffer.sync_interval: defaults, the three policies, and
// the values start-up refuses.
#include "internal/queue/diskqueue/syncoptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kestrel::diskqueue {
namespace {

using namespace std::chrono_literals;

// Runs small YAML snippets through the real settings loader and ReadSyncOptions, then compares
// either the options or the start of the error text. Each snippet gets its own temporary
// directory, removed before the settings are returned, so later lookups must work without the
// file.
config::Settings settingsOf(const std::string& yaml) {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrel-sync-options-XXXXXX").string();
  // mkdtemp replaces the X's inside dir itself, so path must be built after this call.
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/kestrel.yaml";
  // The unnamed stream closes at the end of this statement, which puts the text on disk before
  // Load reads it.
  std::ofstream(path) << yaml << "\n";
  config::Settings s = config::Settings::Default();
  s.primaryPath = s.defaultPath = path;
  EXPECT_FALSE(s.Load());
  std::filesystem::remove_all(dir);
  return s;
}

TEST(SyncOptionsTest, Table) {
  struct Case {
    const char* yaml;
    queue::SyncPolicy policy;
    std::chrono::nanoseconds interval;
    const char* error;  // nullptr: accepted
  };
  // In refused rows the policy and interval are placeholders that are never compared.
  const Case cases[] = {
      {"buffer: {filepath: /q}", queue::SyncPolicy::kNone, 1s, nullptr},
      {"buffer: {sync: none}", queue::SyncPolicy::kNone, 1s, nullptr},
      {"buffer: {sync: interval, sync_interval: 250ms}", queue::SyncPolicy::kInterval, 250ms, nullptr},
      {"buffer: {sync: always}", queue::SyncPolicy::kAlways, 1s, nullptr},
      {"buffer: {sync: Always}", {}, {}, "buffer.sync must be none, interval or always, not \"Always\""},
      {"buffer: {sync: fsync}", {}, {}, "buffer.sync must be none, interval or always, not \"fsync\""},
      {"buffer: {sync: interval, sync_interval: 1000}", {}, {},
       "buffer.sync_interval must be a span of at least 1ms, written with its unit (1s, 200ms), not \"1000\""},
      {"buffer: {sync: interval, sync_interval: 0s}", {}, {}, "buffer.sync_interval must be a span"},
  };
  for (const Case& c : cases) {
    Result<SyncOptions> got = ReadSyncOptions(settingsOf(c.yaml));
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.yaml;
      // rfind from position 0 can match only at the start, so a row may give just the beginning of
      // the message, as the 0s row does.
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().Text();
    EXPECT_EQ(got->policy, c.policy) << c.yaml;
    EXPECT_EQ(got->interval, c.interval) << c.yaml;
  }
}

}  // namespace
}  // namespace kestrel::diskqueue
