// fill_buffer: appends the events of a failover file (one JSON event per line,
// read from standard input) to a buffer directory, each encoded as the send
// path encodes it. bench/failover_replay.py uses it to give the dispatcher the
// very events that a replay sends, so that the two roads to Kafka are timed
// on the same records.
//
// Usage: fill_buffer <schema file> <buffer directory> < fail.json
// Prints the number of items appended. Exit status 1 on any line that does not
// decode or encode, or on an append that fails.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/avro/converter.h"
#include "internal/buffer/pagebuffer/pagebuffer.h"
#include "internal/event/event.h"
#include "internal/failover/linereader.h"
#include "internal/metrics/handles.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "fill_buffer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel;
  if (argc != 3) return fail("usage: fill_buffer <schema file> <buffer directory> < fail.json");
  std::ifstream schemaFile(argv[1]);
  std::ostringstream schema;
  schema << schemaFile.rdbuf();
  Result<avro::Converter> converter = avro::Converter::New(schema.str());
  if (!converter) return fail(converter.error().Text());
  Result<std::unique_ptr<pagebuffer::PageBuffer>> buffer =
      pagebuffer::PageBuffer::New(argv[2], metrics::BufferMetrics::From(metrics::Metrix{}));
  if (!buffer) return fail(buffer.error().Text());

  failover::LineReader reader(STDIN_FILENO);
  std::string line;
  std::string datum;
  event::Event event;
  int64_t appended = 0;
  for (int64_t n = 1;; ++n) {
    const failover::LineReader::Kind kind = reader.Next(&line);
    if (kind == failover::LineReader::Kind::kEnd) break;
    if (kind != failover::LineReader::Kind::kLine) return fail("line " + std::to_string(n) + " unreadable");
    if (line.empty()) continue;
    if (Error err = event::DecodeEventInto(line, &event)) return fail("line " + std::to_string(n) + ": " + err.Text());
    if (Error err = converter->EncodeTo(event, &datum)) return fail(err.Text());
    if (Error err = (*buffer)->Enqueue(datum)) return fail(err.Text());
    ++appended;
  }
  std::printf("%lld\n", static_cast<long long>(appended));
  return 0;
}
