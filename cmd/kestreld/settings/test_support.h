// Helpers shared by the readers' tests and the check's: a configuration
// loaded from YAML text as start-up loads it (with the readers' defaults),
// and what the findings say.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kestreld/settings/service.h"

namespace kestrel::kestreld::settings::testing {

inline config::Settings FromYaml(const std::string& yaml) {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrel-settings-XXXXXX").string();
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/kestrel.yaml";
  std::ofstream(path) << yaml << "\n";
  Result<config::Settings> loaded = Load(path, path);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(loaded) << loaded.error().Text();
  return loaded ? std::move(loaded).value() : config::Settings::Default();
}

// Each finding as -check-config prints it ("error: key: text"), then, for
// one start-up stops on, " => " and its message.
inline std::vector<std::string> Lines(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    std::string line = f.severity == Finding::Severity::kError ? "error: " : "warning: ";
    if (!f.key.empty()) line += f.key + ": ";
    line += f.text;
    if (f.StopsStart()) line += " => " + f.startup;
    out.push_back(std::move(line));
  }
  return out;
}

// The one line that starts with `prefix`, or "" when none or several do.
inline std::string LineStarting(const std::vector<Finding>& findings, const std::string& prefix) {
  std::string found;
  int count = 0;
  for (const std::string& line : Lines(findings)) {
    if (line.rfind(prefix, 0) == 0) {
      found = line;
      ++count;
    }
  }
  return count == 1 ? found : "";
}

}  // namespace kestrel::kestreld::settings::testing
