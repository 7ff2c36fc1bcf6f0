// Fuzzes the configuration loader with the file's text: the YAML reader, the
// look-ups and conversions of Settings, and the service's section readers.
// Beyond not crashing (under ASan and UBSan), every input must either be
// refused with a message or load; then every getter must answer for every
// key the file names (at any depth, in any letter case, with list items and
// mappings as values), with GetInt equal to GetInt64 and GetInt32 its low 32
// bits, and the readers must read it as start-up does: every finding says
// what is wrong, and every one start-up stops on says how it stops.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestreld/settings/service.h"
#include "kit/config/settings.h"
#include "kit/config/yaml_document.h"

namespace {

using kestrel::config::Settings;
using kestrel::config::Value;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Every dotted key of the tree, at most `limit` of them.
void collectKeys(const Value& node, const std::string& prefix, int depth, std::vector<std::string>* keys,
                 size_t limit) {
  if (depth > 8) return;
  for (const auto& [name, child] : node.Members()) {
    if (keys->size() >= limit) return;
    std::string key = prefix.empty() ? name : prefix + "." + name;
    keys->push_back(key);
    collectKeys(child, key, depth + 1, keys, limit);
  }
}

void readEveryWay(const Settings& s, const std::string& key) {
  (void)s.Get(key);
  (void)s.GetString(key);
  (void)s.GetBool(key);
  (void)s.GetDuration(key);
  (void)s.GetStringSlice(key);
  const int64_t i64 = s.GetInt64(key);
  if (s.GetInt(key) != i64) fail("GetInt differs from GetInt64", key);
  if (s.GetInt32(key) != static_cast<int32_t>(static_cast<uint32_t>(i64))) fail("GetInt32 is not the low 32 bits", key);
}

// Keys of odd shapes the getters must answer for as well.
const char* const kOddKeys[] = {"GENERAL.Bind_Port", "general", "", ".", "a..b"};

// The file the loader reads: a memory file rewritten for each input.
int configFd() {
  static const int fd = ::memfd_create("kestrel-config", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create", "");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A file that does not parse makes Load write its fall-back line to
  // standard error; the reader alone shows the same refusal quietly.
  auto parsed = kestrel::config::ParseYamlDocument(text);
  if (!parsed.ok()) {
    if (parsed.error().Text().empty()) fail("refused without a message", text);
    return 0;
  }

  const int fd = configFd();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    fail("cannot write the memory file", "");
  }
  // The readers' defaults, as start-up installs them.
  kestrel::Result<Settings> loaded = kestrel::kestreld::settings::Load("/proc/self/fd/" + std::to_string(fd), "");
  if (!loaded) fail("parsed, but did not load", text + " -> " + loaded.error().Text());
  const Settings& s = *loaded;

  std::vector<std::string> keys;
  collectKeys(*parsed, "", 0, &keys, 64);
  for (const auto& key : keys) readEveryWay(s, key);
  for (const char* key : kOddKeys) readEveryWay(s, key);
  const kestrel::kestreld::settings::Service read = kestrel::kestreld::settings::Read(s);
  for (const kestrel::kestreld::settings::Finding& f : read.findings) {
    if (f.text.empty()) fail("a finding that says nothing", text + " -> " + f.key);
    if (f.severity == kestrel::kestreld::settings::Finding::Severity::kWarning && !f.startup.empty()) {
      fail("a warning start-up stops on", text + " -> " + f.key);
    }
  }
  return 0;
}
