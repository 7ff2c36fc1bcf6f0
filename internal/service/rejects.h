// The pushes the handlers refuse, counted by reason for the metrics
// listener. One counter per reason, made with the handlers: counting is one
// relaxed atomic addition, with no look-up by label. A batch request counts
// once, whatever the number of its events.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel::service {

// Why a push was refused; each is answered with its own status (400, 413 or
// 415, or 500 for an encoding failure).
enum class Reject : uint8_t {
  kMethod,           // not a POST
  kBadJSON,          // not an event (or a batch without one)
  kEmptyDate,        // an event without a date
  kTooLarge,         // too large once decompressed, too many events, or a datum too large for Kafka
  kEncode,           // the event could not be encoded
  kContentEncoding,  // a Content-Encoding other than gzip or zstd, or a damaged compressed body
};
inline constexpr std::size_t kRejectReasons = 6;

// The reason's label value, in the order of Reject.
inline constexpr std::array<std::string_view, kRejectReasons> kRejectLabels = {
    "method", "bad_json", "empty_date", "too_large", "encode", "content_encoding"};

class RejectCounts {
 public:
  void Count(Reject reason) { counts_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Of(Reject reason) const {
    return counts_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kRejectReasons> counts_{};
};

}  // namespace kestrel::service
