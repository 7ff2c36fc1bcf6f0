// Sink: the chain behind every Logger — context pairs, level filter, logfmt
// encoder and output — folded into one immutable object.
//
// Derived sinks (With, WithLeading) copy the pre-encoded context text and
// share the output, so deriving never touches the origin and needs no lock.
// A record is checked against the level filter before anything is encoded
// or any clock is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/logger/logger.h"
#include "kit/logger/output.h"
#include "kit/result/result.h"

namespace kestrel::logger {

class Sink {
 public:
  // allowed: one bit per Level (bit 0 error ... bit 3 debug).
  Sink(std::shared_ptr<Output> output, uint8_t allowed) : output_(std::move(output)), allowed_(allowed) {}

  // Writes one record: leading pairs, ts, caller, trailing pairs, then
  // `level` when opLevel is set, then the call's pairs.
  Error Write(const Level* opLevel, KeyValues kv, Caller at) const;

  std::shared_ptr<const Sink> WithTrailing(KeyValues kv) const;
  std::shared_ptr<const Sink> WithLeading(KeyValues kv) const;

  // Whether a record of this level, written through this sink, passes.
  bool Enabled(Level level) const;

 private:
  // The level value that decides for every record of this sink, or -1.
  int fixedLevel() const { return leadingLevel_ >= 0 ? leadingLevel_ : trailingLevel_; }

  std::shared_ptr<Output> output_;
  uint8_t allowed_;
  std::string leading_;   // "k=v " per pair
  std::string trailing_;  // " k=v" per pair
  int leadingLevel_ = -1;
  int trailingLevel_ = -1;
  Error contextError_;  // a context key that cannot be written fails every record
};

// The level named by a pair `level` = "error" | "warn" | "info" | "debug",
// or -1. Such a pair is a level value wherever it appears in a record.
int LevelOfPair(const Value& key, const Value& value);

}  // namespace kestrel::logger
