// Setting aside a record the cluster refuses for good: keep, count, note.
#include "internal/producer/setaside.h"

#include <string>
#include <utility>

namespace kestrel::producer {

// Keeps a refused record first, then counts it, then offers it to the log notes. Put builds each
// note as label, tab and client text; the callback given to notes_ here splits it at the first tab
// and writes the log line with the number of records. That callback captures this, so the object
// must stay where it was built.
SetAside::SetAside(Keeper keeper, logger::Logger log, sys::Fatal fatal, Clock::duration notePeriod)
    : keeper_(std::move(keeper)),
      fatal_(fatal ? std::move(fatal) : sys::Fatal(sys::ExitOnFatal)),
      notes_(
          [this, log = std::move(log)](std::string_view note, uint64_t records) {
            // The note is "<reason>\t<the client's text>".
            const size_t tab = note.find('\t');
            if (Error err = log.LogError({"msg", "Kafka refuses a record for good: set aside, not sent again", "reason",
                                          std::string(note.substr(0, tab)), "error", std::string(note.substr(tab + 1)),
                                          "records", static_cast<int64_t>(records)})) {
              fatal_(err);
            }
          },
          notePeriod) {}

Error SetAside::Put(std::string_view item, RecordReason reason, const Error& refused, Clock::time_point now) {
  const std::string_view label = kRecordReasonLabels[static_cast<size_t>(reason)];
  if (Error err = keeper_(item, label, refused.Text())) return err;
  // Relaxed order is enough: each counter stands alone and publishes no other data.
  counts_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  (void)notes_.Note(label, std::string(label) + '\t' + refused.Text(), now);
  return Error();
}

}  // namespace kestrel::producer
