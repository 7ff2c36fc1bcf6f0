// Reading the buffer section (see buffer.h).
#include "cmd/kestreld/settings/buffer.h"

#include "internal/avro/converter.h"
#include "internal/watchdog/watchdog.h"

namespace kestrel::kestreld::settings {
namespace {

// The buffer section is turned into a Buffer here, and its directory and schema file can then be
// probed. Reading goes through the Reader, which receives the refusals and warnings, while
// ReadBuffer returns a filled struct even after a refusal. ProbeBuffer works from that struct and
// reports to the Probe instead.
pagebuffer::SyncOptions sync(Reader& r) {
  pagebuffer::SyncOptions options;
  if (r.Present("buffer.sync")) {
    const std::string name = r.String("buffer.sync");
    if (name == "none") {
      options.policy = buffer::SyncPolicy::kNone;
    } else if (name == "interval") {
      options.policy = buffer::SyncPolicy::kInterval;
    } else if (name == "always") {
      options.policy = buffer::SyncPolicy::kAlways;
    } else {
      const std::string text = "buffer.sync must be none, interval or always, not \"" + name + "\"";
      r.Refuse("buffer", text, text);
      (void)r.Present("buffer.sync_interval");
      // The interval is not judged once the policy name is refused, so a bad name gives one
      // finding.
      return options;
    }
  }
  if (r.Present("buffer.sync_interval")) {
    options.interval = r.Duration("buffer.sync_interval");
    // A number without a unit reads as nanoseconds, so 200 is refused here while 200ms passes.
    if (options.interval < std::chrono::milliseconds(1)) {
      const std::string text =
          "buffer.sync_interval must be a span of at least 1ms, written with its unit (1s, 200ms), not \"" +
          r.String("buffer.sync_interval") + "\"";
      r.Refuse("buffer", text, text);
    } else if (options.policy == buffer::SyncPolicy::kNone) {
      // An absent buffer.sync leaves the default policy, none, so an interval given alone also
      // ends here. Under always it draws no warning, since it sets how often the front is stored.
      r.Warn("buffer.sync_interval", "is set while buffer.sync is none: nothing is flushed on a period");
    }
  }
  return options;
}

int64_t softLimit(Reader& r) {
  constexpr std::string_view kKey = "buffer.items_soft_limit";
  const std::string zero = "the service stops once the buffer has grown by " + std::to_string(watchdog::kLimitMargin) +
                           " items over its size at start";
  // The result is Int's reading, while the checks use Integer's: -1 is refused, 0 only warned
  // about and 500 passes silently. A refused value is still returned.
  const int64_t read = r.Int(kKey);
  if (!r.Present(kKey)) {
    r.Warn(std::string(kKey), "is not set: " + zero);
  } else if (std::optional<int64_t> limit = r.Integer(kKey); limit && *limit == 0) {
    r.Warn(std::string(kKey), "is 0: " + zero);
  } else if (limit && *limit < 0) {
    // The watchdog would read it as 0.
    r.Refuse(std::string(kKey), "must not be negative",
             std::string(kKey) + " must be 0 or more, got " + std::to_string(*limit));
  }
  return read;
}

}  // namespace

Buffer ReadBuffer(Reader& r) {
  Buffer b;
  // Both paths are the check's to probe (ProbeBuffer); an empty path would
  // put the buffer's directories at the file system root.
  b.path = r.String("buffer.filepath");
  // The refusal does not end the reading, so one run can also report faults in the keys below.
  if (b.path.empty()) {
    r.Refuse("buffer.filepath", "must name the buffer's directory",
             "buffer.filepath is empty: the buffer needs a directory");
  }
  b.schemaFile = r.String("buffer.schema_file");
  const int64_t sends = r.Count("buffer.subscriber_concurrency", 1, ": the Kafka sends in flight at once");
  b.sendsInFlight = static_cast<int32_t>(static_cast<uint32_t>(sends));
  b.sync = sync(r);
  b.itemsSoftLimit = softLimit(r);
  return b;
}

std::optional<std::string> ProbeBuffer(const Buffer& buffer, Probe& p) {
  // ReadBuffer has already refused an empty path, so it is skipped here rather than reported
  // twice.
  if (!buffer.path.empty()) p.Directory("buffer.filepath", buffer.path, true, true);
  // ReadBuffer lets an empty schema file name through; this is where it is reported.
  if (buffer.schemaFile.empty()) {
    p.Fails("buffer.schema_file", "must name the Avro schema file");
    return std::nullopt;
  }
  std::optional<std::string> text = p.Read("buffer.schema_file", buffer.schemaFile);
  if (!text) return std::nullopt;
  // The converter is built only to prove that the schema compiles, then dropped. The caller gets
  // the text, which ProbeKafka needs for its shape check and without which it checks nothing.
  if (auto converter = avro::Converter::New(*text); !converter) {
    p.Fails("buffer.schema_file", buffer.schemaFile + ": " + converter.error().Text());
    return std::nullopt;
  }
  return text;
}

}  // namespace kestrel::kestreld::settings
