// The durable state of a powercutfs mount, kept in a file outside it: an
// append-only log of what each sync made durable. Whatever ends the file
// system's process (a cut, an unmount, SIGKILL) leaves the log holding
// exactly what a disk would hold after a power cut at that moment; the next
// mount replays it.
//
// Records, each written with one append (a torn last record, from a process
// killed while writing it, is ignored on replay):
//   tree   every live inode's attributes and every directory entry at a
//          commit; replaces the previous tree as a whole, since a journal
//          commit makes all earlier name changes durable at once.
//   data   one file's synced content: its size, the offset from which
//          earlier durable content is void (it was truncated there since
//          its last sync), and the 4 KiB blocks written since its last sync.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/fd.h"

namespace kestrel::powercut {

constexpr uint64_t kBlockSize = 4096;
using Block = std::array<char, kBlockSize>;
constexpr uint64_t kRootIno = 1;
// A file's truncation offset when it was not truncated since its last sync.
constexpr uint64_t kNotTruncated = UINT64_MAX;

struct InodeAttr {
  uint64_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct DirEntry {
  uint64_t parent = 0;
  std::string name;
  uint64_t child = 0;
};

struct FileImage {
  uint64_t size = 0;
  std::map<uint64_t, std::unique_ptr<Block>> blocks;  // absent blocks read as zeros
};

// What the log says survived: the last committed tree and the content of
// every file in it.
struct DurableState {
  std::vector<InodeAttr> inodes;
  std::vector<DirEntry> entries;
  std::map<uint64_t, FileImage> files;
};

class Journal {
 public:
  // Replays the log at `path` (none yet: an empty tree), rewrites it holding
  // only that state, and keeps it open for appends.
  static Result<std::unique_ptr<Journal>> Open(const std::string& path, DurableState* state);

  // Each returns 0 or the errno of the append.
  int AppendTree(const std::vector<InodeAttr>& inodes, const std::vector<DirEntry>& entries);
  int AppendData(uint64_t ino, uint64_t size, uint64_t truncatedTo,
                 const std::vector<std::pair<uint64_t, const Block*>>& blocks);

  struct Token {};
  Journal(Token, sys::Fd fd) : fd_(std::move(fd)) {}

 private:
  sys::Fd fd_;
};

}  // namespace kestrel::powercut
