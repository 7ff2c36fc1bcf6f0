// The durable state's log: record encoding, replay and compaction.
#include "tests/powercut/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "kit/sys/errnotext.h"

namespace kestrel::powercut {

namespace {

// Turns synced state into framed binary records and back. Open reads the whole log, applies its
// records in order to a DurableState, drops what the root no longer reaches, and writes the result
// to a new file that takes the old one's place; later appends go to that same descriptor. Encoders
// and replay functions come in pairs that must agree on field order and width, as the records
// carry no field tags.
constexpr std::string_view kMagic = "powercutfs journal 1\n";
constexpr char kTreeRecord = 'T';
constexpr char kDataRecord = 'D';
// type + payload length
constexpr size_t kHeaderSize = 1 + sizeof(uint64_t);

// Values are stored in the host's byte order and without padding, so a log is meant for the kind
// of machine that wrote it.
template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads fixed-size values from a record's payload; `ok` turns false (and
// stays so) when the payload is shorter than what is asked of it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  T get() {
    T v{};
    // A short payload yields zero, so a count that cannot be read becomes 0 and its loop does not
    // run.
    if (in_.size() < sizeof v) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view v = in_.substr(0, n);
    in_.remove_prefix(n);
    return v;
  }
  // Leftover bytes count as failure too: a record must be consumed exactly.
  bool ok() const { return ok_ && in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// The header is 9 bytes, the type and a 64-bit length, so a payload of 36 bytes becomes a record
// of 45.
std::string frame(char type, const std::string& payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(type);
  put<uint64_t>(out, payload.size());
  out += payload;
  return out;
}

// An inode takes 20 bytes and an entry 20 plus its name, each list preceded by a 64-bit count. One
// inode without entries gives 8 + 20 + 8 = 36 bytes of payload.
std::string treeRecord(const std::vector<InodeAttr>& inodes, const std::vector<DirEntry>& entries) {
  std::string p;
  put<uint64_t>(p, inodes.size());
  for (const InodeAttr& a : inodes) {
    put<uint64_t>(p, a.ino);
    put<uint32_t>(p, a.mode);
    put<uint32_t>(p, a.uid);
    put<uint32_t>(p, a.gid);
  }
  put<uint64_t>(p, entries.size());
  for (const DirEntry& e : entries) {
    put<uint64_t>(p, e.parent);
    put<uint64_t>(p, e.child);
    put<uint32_t>(p, static_cast<uint32_t>(e.name.size()));
    p += e.name;
  }
  return frame(kTreeRecord, p);
}

// Four 64-bit fields come first, then an index and a full block for each pair: one block makes 32
// + 8 + 4096 = 4136 bytes. The block pointers must stay valid only during the call.
std::string dataRecord(uint64_t ino, uint64_t size, uint64_t truncatedTo,
                       const std::vector<std::pair<uint64_t, const Block*>>& blocks) {
  std::string p;
  p.reserve(4 * sizeof(uint64_t) + blocks.size() * (sizeof(uint64_t) + kBlockSize));
  put<uint64_t>(p, ino);
  put<uint64_t>(p, size);
  put<uint64_t>(p, truncatedTo);
  put<uint64_t>(p, blocks.size());
  for (const auto& [index, block] : blocks) {
    put<uint64_t>(p, index);
    p.append(block->data(), kBlockSize);
  }
  return frame(kDataRecord, p);
}

bool replayTree(std::string_view payload, DurableState* state) {
  Reader r(payload);
  std::vector<InodeAttr> inodes(r.get<uint64_t>());
  for (InodeAttr& a : inodes) {
    a.ino = r.get<uint64_t>();
    a.mode = r.get<uint32_t>();
    a.uid = r.get<uint32_t>();
    a.gid = r.get<uint32_t>();
  }
  std::vector<DirEntry> entries(r.get<uint64_t>());
  for (DirEntry& e : entries) {
    e.parent = r.get<uint64_t>();
    e.child = r.get<uint64_t>();
    e.name = r.Bytes(r.get<uint32_t>());
  }
  if (!r.ok()) return false;
  // Assigned only after the whole payload has parsed, so a bad record leaves the earlier tree as
  // it was.
  state->inodes = std::move(inodes);
  state->entries = std::move(entries);
  return true;
}

bool replayData(std::string_view payload, DurableState* state) {
  Reader r(payload);
  const uint64_t ino = r.get<uint64_t>();
  const uint64_t size = r.get<uint64_t>();
  const uint64_t truncatedTo = r.get<uint64_t>();
  std::vector<std::pair<uint64_t, std::string_view>> blocks(r.get<uint64_t>());
  for (auto& [index, bytes] : blocks) {
    index = r.get<uint64_t>();
    bytes = r.Bytes(kBlockSize);
  }
  if (!r.ok()) return false;
  FileImage& file = state->files[ino];
  // The marker needs its own test: rounding UINT64_MAX up would wrap to 4094 / 4096 = 0 and erase
  // every block. A real offset of 5000 gives 2, so block 1 stays, to be overwritten below by the
  // copy whose tail SetSize zeroed. Truncation must come before the new blocks, which may lie past
  // that offset.
  if (truncatedTo != kNotTruncated) {
    file.blocks.erase(file.blocks.lower_bound((truncatedTo + kBlockSize - 1) / kBlockSize), file.blocks.end());
  }
  for (const auto& [index, bytes] : blocks) {
    auto& block = file.blocks[index];
    if (!block) block = std::make_unique<Block>();
    std::memcpy(block->data(), bytes.data(), kBlockSize);
  }
  file.size = size;
  // Keeps the rule that no stored block starts at or past the end of the file.
  file.blocks.erase(file.blocks.lower_bound((size + kBlockSize - 1) / kBlockSize), file.blocks.end());
  return true;
}

// Drops what no name reaches from the root: files unlinked before the last
// commit, and inodes created after it.
void keepReachable(DurableState* state) {
  std::multimap<uint64_t, const DirEntry*> byParent;
  for (const DirEntry& e : state->entries) byParent.emplace(e.parent, &e);
  std::set<uint64_t> reached{kRootIno};
  std::vector<uint64_t> todo{kRootIno};
  while (!todo.empty()) {
    const uint64_t dir = todo.back();
    todo.pop_back();
    auto [from, to] = byParent.equal_range(dir);
    for (auto it = from; it != to; ++it) {
      // Only the first visit queues an inode, so hard links cost nothing extra and the walk ends
      // even on a cycle.
      if (reached.insert(it->second->child).second) todo.push_back(it->second->child);
    }
  }
  std::erase_if(state->inodes, [&](const InodeAttr& a) { return !reached.contains(a.ino); });
  std::erase_if(state->entries, [&](const DirEntry& e) { return !reached.contains(e.parent); });
  // Stale content must go, because the Tree numbers new inodes from just above the highest
  // surviving one. A leftover image could otherwise merge with the data of a new file that gets
  // the same number.
  std::erase_if(state->files, [&](const auto& f) { return !reached.contains(f.first); });
}

Result<std::string> readAll(const std::string& path) {
  std::string out;
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file reads as an empty log, which replay accepts as a fresh start.
    if (errno == ENOENT) return out;
    return sys::PathError("open", path, errno);
  }
  if (const int err = sys::ReadAll(fd.get(), &out)) return sys::PathError("read", path, err);
  return out;
}

Error replay(std::string_view log, const std::string& path, DurableState* state) {
  if (log.empty()) return Error();
  // Refusing a foreign file here also keeps Open from replacing it.
  if (log.substr(0, kMagic.size()) != kMagic) return Error(path + " is not a powercutfs journal");
  log.remove_prefix(kMagic.size());
  while (log.size() >= kHeaderSize) {
    const char type = log[0];
    uint64_t length;
    std::memcpy(&length, log.data() + 1, sizeof length);
    // Subtracting cannot underflow, given the loop's condition, while adding the header size to a
    // huge length could overflow.
    if (log.size() - kHeaderSize < length) break;  // torn by a kill while appending
    const std::string_view payload = log.substr(kHeaderSize, length);
    const bool ok = type == kTreeRecord   ? replayTree(payload, state)
                    : type == kDataRecord ? replayData(payload, state)
                                          : false;
    if (!ok) return Error(path + ": damaged record");
    log.remove_prefix(kHeaderSize + length);
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path, DurableState* state) {
  Result<std::string> log = readAll(path);
  if (!log) return log.error();
  if (Error err = replay(*log, path, state)) return err;
  keepReachable(state);

  std::string image(kMagic);
  if (!state->inodes.empty()) image += treeRecord(state->inodes, state->entries);
  // Each file becomes a single record with all its blocks. No truncation is noted, as nothing
  // precedes it in the new log.
  for (const auto& [ino, file] : state->files) {
    std::vector<std::pair<uint64_t, const Block*>> blocks;
    for (const auto& [index, block] : file.blocks) blocks.emplace_back(index, block.get());
    image += dataRecord(ino, file.size, kNotTruncated, blocks);
  }
  // The compacted log replaces the old one whole, or not at all.
  const std::string temp = path + ".tmp";
  sys::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return sys::PathError("open", temp, errno);
  if (const int err = sys::WriteAll(fd.get(), image)) return sys::PathError("write", temp, err);
  // The descriptor follows the file through the rename, so appends through it land in the log at
  // the final path.
  if (::rename(temp.c_str(), path.c_str()) != 0) return sys::PathError("rename", temp, errno);
  return std::make_unique<Journal>(Token{}, std::move(fd));
}

int Journal::AppendTree(const std::vector<InodeAttr>& inodes, const std::vector<DirEntry>& entries) {
  return sys::WriteAll(fd_.get(), treeRecord(inodes, entries));
}

int Journal::AppendData(uint64_t ino, uint64_t size, uint64_t truncatedTo,
                        const std::vector<std::pair<uint64_t, const Block*>>& blocks) {
  return sys::WriteAll(fd_.get(), dataRecord(ino, size, truncatedTo, blocks));
}

}  // namespace kestrel::powercut
