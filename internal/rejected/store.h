// Store: the records Kafka refuses for good (too large for the topic,
// invalid, against a policy), set aside durably so that they are neither
// sent again and again nor dropped, and can be sent again once the cause
// is mended (docs/OPERATIONS.md, "Rejected records").
//
// The files, all in the store's directory (<buffer directory>/rejected),
// grouped by a stem "<reason>-<unix-ns>" that one store starts per reason
// when it first keeps an item for that reason, and again whenever its .json
// or .datums file would grow past Options::maxFileBytes with the next line,
// or its .log has reached that size (the nanoseconds are the
// wall clock at that moment, one apart at least, so a later stem sorts
// after an earlier one):
//   <stem>.json    one line per item in the event's JSON form (Event::String)
//                  and nothing else, so the file is a failover file as it
//                  stands: moved to <failover directory>/<dir>/fail.json it
//                  is replayed. An item goes here only when its line reads
//                  back (DecodeEventInto) to an event that the codec writes
//                  as the very bytes of the item, and is no longer than the
//                  replay takes (kMaxReplayLine with its end).
//   <stem>.datums  every other item (the codec cannot read it: it was
//                  buffered under another schema; or its JSON form would not
//                  give the same datum, such as a not-a-number float; or its
//                  line is too long): one line per item, the standard base64
//                  (with padding) of its bytes.
//   <stem>.log     one line per item kept, in the order kept: a JSON object
//                  {"time_ns":<unix-ns>,"reason":"too_large","detail":"...",
//                  "bytes":<the item's size>,"file":"<stem>.json","line":<n>}
//                  (the 1-based line of the item in that file), and for an
//                  item of the .datums file also "unreadable":"<why>".
// The reason is a short lower_snake word; it is cut to 64 bytes, capitals
// are lowered, other bytes than a-z, 0-9 and "_" become "_", and an empty
// reason is "unknown". A detail is cut to 4096 bytes.
//
// Durability: Keep writes the item's line and its .log line, each with
// positional writes at the file's known end, then fdatasyncs both files and,
// when it created a file, the directory. It returns success only after all
// of that. On any failure (a full disk, EFBIG, a failed sync) it cuts both
// files back to their lengths before the call, so no partial line is left,
// and returns the error: the item was not kept. Should that cut fail too,
// the stem is given up and the next item for the reason starts a new one. A
// machine failure during Keep may leave the item kept though Keep did not
// return: the caller keeps it in its buffer and keeps it again, so an item
// can be in the store twice, never not at all.
//
// Resending is moving a .json file away (to a failover directory), which an
// operator may do at any time, also while Keep writes to it. So after its
// sync Keep checks that the file's name still leads to the file it wrote;
// if not, the line may have been written after the move, and the item is
// kept again in a new stem (a duplicate at worst). A stem whose file was
// moved is not written any more.
//
// Keep may be called from any number of threads at once: one mutex orders
// the writes (this is a rare path; a sync per call is fine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/avro/codec.h"
#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::rejected {

// The longest line, with its end, that the failover replay reads as one
// event (failover::LineReader::kMaxLine); a longer one it sets aside.
inline constexpr size_t kMaxReplayLine = 65536;

struct Options {
  std::string dir;                      // <buffer directory>/rejected
  const avro::Codec* codec = nullptr;   // the schema the service runs with; must outlive the store
  uint64_t maxFileBytes = 64ULL << 20;  // where a stem's files end (see above); one longer line still fits
};

class Store {
  struct Token {};

 public:
  // Makes the directory and its missing parents (each new one's parent
  // synced). Errors: "could not create rejected records folder <dir>: ...",
  // and a missing codec.
  static Result<std::unique_ptr<Store>> New(Options options);

  Store(Token, Options options);

  // Sets one buffered item (a bare datum) aside for good and returns once
  // it is durable. `reason`: "too_large", "invalid_record",
  // "policy_violation", ...; `detail`: the broker's or the client's error
  // text. An error means the item was NOT kept (see above); its text names
  // the call and the file ("write /x/rejected/too_large-1.json: file too
  // large").
  Error Keep(std::string_view item, std::string_view reason, std::string_view detail);

 private:
  // One file of a stem, made when its first line comes.
  struct File {
    sys::Fd fd;
    std::string name;   // within the directory
    uint64_t size = 0;  // the length of its whole lines
    uint64_t lines = 0;
    bool named = false;  // its directory entry is durable
  };
  struct Stem {
    File json;
    File datums;
    File log;
    bool broken = false;  // a failure left a file in doubt: start another stem
  };

  // One item, ready to be written.
  struct Entry {
    std::string reason;
    std::string_view detail;
    size_t itemBytes = 0;
    std::string line;  // with its end
    bool toJSON = false;
    std::string why;  // when not
  };

  Error keepOnce(const Entry& entry, bool* moved) REQUIRES(mu_);
  Stem& stemFor(const std::string& reason, uint64_t lineBytes, bool toJSON) REQUIRES(mu_);
  Error openFile(File* file) const;
  Error appendLine(File* file, std::string_view line) const;
  bool movedAway(const File& file) const;  // its name no longer leads to it

  const Options options_;
  sys::Mutex mu_;
  std::map<std::string, Stem, std::less<>> stems_ GUARDED_BY(mu_);  // by reason
  uint64_t lastStamp_ GUARDED_BY(mu_) = 0;                          // the last stem's nanoseconds
};

}  // namespace kestrel::rejected
