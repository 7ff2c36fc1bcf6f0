// Probe: what -check-config adds to the readers' findings, the questions
// start-up leaves to the file system when it opens what the settings name:
// whether a directory or a file can be used. Asked with access(2), so they
// answer for the user and the mount namespace the check runs in (under the
// unit's ExecStartPre, the service's own). Each section reader's file has
// the probes of its paths (ProbeGeneral, ProbeBuffer, ...).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/kestreld/settings/reader.h"

namespace kestrel::kestreld::settings {

class Probe {
 public:
  explicit Probe(std::vector<Finding>* findings) : findings_(*findings) {}

  void Fails(std::string key, std::string text);
  void Warns(std::string key, std::string text);

  // A directory the service creates if missing (when `mayCreate`) and then
  // reads and writes: it must be one (or be creatable), and be searchable,
  // readable and writable. When `ownFiles`, every file below it must be
  // readable and writable too (a buffer left by a run under another user is
  // not). A missing one that is not made is only warned of.
  void Directory(const std::string& key, const std::string& path, bool mayCreate, bool ownFiles);
  // A file the service appends to: writable, or creatable in its directory.
  void WritableFile(const std::string& key, const std::string& file);
  // The whole file, or nothing (and the error) when it cannot be read.
  std::optional<std::string> Read(const std::string& key, const std::string& path);

 private:
  void filesBelow(const std::string& key, const std::string& dir, int depth);

  std::vector<Finding>& findings_;
};

}  // namespace kestrel::kestreld::settings
