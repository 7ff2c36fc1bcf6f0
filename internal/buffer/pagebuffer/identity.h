// The buffer's identity: 128 random bits, written as 32 lower-case hex
// characters and a newline in the file "buffer-id" of the buffer's
// directory, beside its page-file directories.
//
// A Kafka transaction records how far it delivered the buffer under the
// buffer's identity; a start reads that record back and settles what lies
// below it without a send. So an identity must name one sequence of item
// indexes and nothing else: a buffer that has none (new, or made before
// identities existed), that holds a file without a valid one, or whose
// file queue has never held an item (its page files were made anew, so
// its indexes start again from 0) gets a new one. A new identity can only
// have items sent again, never skipped.
//
// Made durably before it is used: written to "buffer-id.tmp", synced,
// renamed over "buffer-id", and the directory synced.
#pragma once

#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::pagebuffer {

inline constexpr std::string_view kIdentityFile = "buffer-id";
inline constexpr size_t kIdentityLength = 32;

// Whether `text` is an identity: 32 lower-case hex characters.
bool IsIdentity(std::string_view text);

struct OpenedIdentity {
  std::string identity;
  // Why the file there was replaced (it held no identity), for the
  // buffer's warning record; empty when there was none or it held one.
  std::string replaced;
};

// The identity kept in `dir`, or a new one made there when there is none
// to keep; with `fresh` (the file queue has never held an item) always a
// new one. Errors: the file cannot be read, or the new one not made
// durable.
Result<OpenedIdentity> OpenIdentity(const std::string& dir, bool fresh);

}  // namespace kestrel::pagebuffer
