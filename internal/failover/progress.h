// Progress: the durable record of a claimed failover file's replay, so that
// a stop or a crash in the middle of a file loses none of its lines.
//
// Beside each claimed file "processing-<n>.json" lies its record
// "processing-<n>.progress.json", a JSON object
//   {"lines":<count of lines fully handled>,"directory":"<own name of the
//   directory the file came from>"}
// The name is chosen so that the monitor's rules leave it alone: it ends in
// ".json" (the tidy-up keeps it), it is not "processing-<digits>.json" (it is
// never taken for a claimed file), and it sorts right after its claimed file
// ("j" < "p"), so a walk meets the file first.
//
// Durability order: the record is written to a temporary file, synced and
// renamed over the old one, so it is always either the old or the new count.
// It is created before the claim and updated after each batch whose lines
// were all handled (sent, buffered or set aside), and removed after its
// claimed file. A crash therefore leaves at worst lines handled but not yet
// counted, which a resume sends again: replay is at-least-once.
// The temporary file's name does not end in ".json": one left by a crash is
// a stray file, which the tidy-up removes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::failover {

struct Progress {
  int64_t lines = 0;
  std::string directory;
};

// "processing-<digits>.json".
bool IsClaimedName(std::string_view name);
// "processing-<digits>.progress.json".
bool IsProgressName(std::string_view name);
// The record beside a claimed file, and the claimed file of a record.
std::string ProgressPathFor(std::string_view claimedPath);
std::string ClaimedPathFor(std::string_view progressPath);

// Writes the record at `path`, replacing an older one.
Error WriteProgress(const std::string& path, const Progress& progress);
// Writes the record only if `path` does not exist yet: false when it does.
Result<bool> CreateProgress(const std::string& path, const Progress& progress);
// The record at `path`; nullopt when there is none.
Result<std::optional<Progress>> ReadProgress(const std::string& path);

}  // namespace kestrel::failover
