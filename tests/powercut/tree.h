// The file tree a powercutfs mount serves, in memory, and the rules by which
// its changes become durable (the journal holds the durable side).
//
// What survives a cut, modelled on ext4 with its default options
// (data=ordered, a journal for names and attributes):
//   - A file's content (bytes and size, from write, truncate and fallocate)
//     becomes durable only when that file is synced: fsync or fdatasync, and
//     msync(MS_SYNC), which reaches us as writes of the dirty pages followed
//     by an fsync. Pages the kernel writes back on its own are not durable
//     (a disk's volatile cache may hold them when the power goes).
//   - Name changes (create, mkdir, unlink, rmdir, rename, link) and
//     attributes (mode, owner) become durable all together, in order, at the
//     next journal commit: any sync of any file or directory, or a `commit`
//     from the controller (ext4's own commit timer, 5 s by default, which
//     the test fires when it wants to). That is how ext4 behaves: fsync of a
//     file commits the running transaction, which holds every earlier name
//     change. A file created and synced survives under its name without a
//     sync of its directory; a file renamed after its sync survives under its
//     new name only after the next commit. (ext4 may skip the commit for
//     fdatasync of a file whose size and extents did not change; the model
//     commits anyway, which the 5 s timer makes a small difference.)
//     With NameRule::kDirectorySync (the strict rule of POSIX, and of file
//     systems such as ext2) only a sync of a directory commits them; a
//     file's sync keeps its content only.
//   - Times are not kept across a cut.
// A cut freezes the tree: every later change and sync fails with EIO, so no
// caller is told that anything after the cut is durable. A torn cut first
// keeps a random part of what was not synced (each written 4 KiB block, and
// the pending name changes as a whole, with the given probability), as a
// disk that wrote some of its cache before the power went.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "tests/powercut/journal.h"

namespace kestrel::powercut {

// A file's time as stat reports it: seconds and nanoseconds.
using FileTime = decltype(stat::st_mtim);

struct ListedEntry {
  std::string name;
  uint64_t ino = 0;
  mode_t mode = 0;
};

struct Counters {
  uint64_t writes = 0;  // write requests, the kernel's write-back included
  uint64_t writtenBytes = 0;
  uint64_t syncs = 0;    // fsync and fdatasync of files
  uint64_t commits = 0;  // durable name changes
  bool cut = false;
};

// Every member is safe to call from any thread; each returns 0 or an errno.
// Calls that hand an inode to the kernel (Lookup, Create, Link) count one
// kernel reference on it, which Forget returns.
// What commits the pending name changes (see above).
enum class NameRule { kAnySync, kDirectorySync };

class Tree {
 public:
  // The durable state from the journal, with the root owned by uid/gid when
  // the journal holds no tree yet.
  Tree(DurableState state, std::unique_ptr<Journal> journal, uid_t uid, gid_t gid, NameRule names = NameRule::kAnySync);

  int Lookup(uint64_t parent, std::string_view name, struct stat* out);
  void Forget(uint64_t ino, uint64_t count);
  int GetAttr(uint64_t ino, struct stat* out);
  int SetMode(uint64_t ino, mode_t mode);
  int SetOwner(uint64_t ino, uid_t uid, gid_t gid);  // (uid_t)-1 / (gid_t)-1 keep
  int SetSize(uint64_t ino, uint64_t size);
  int SetTimes(uint64_t ino, const FileTime* atime, const FileTime* mtime);

  int Create(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, struct stat* out);
  int Unlink(uint64_t parent, std::string_view name);
  int Rmdir(uint64_t parent, std::string_view name);
  int Rename(uint64_t parent, std::string_view name, uint64_t newParent, std::string_view newName, unsigned flags);
  int Link(uint64_t ino, uint64_t newParent, std::string_view newName, struct stat* out);
  int List(uint64_t ino, std::vector<ListedEntry>* out);

  int Read(uint64_t ino, uint64_t offset, size_t size, std::string* out);
  int Write(uint64_t ino, uint64_t offset, std::string_view data);
  int Allocate(uint64_t ino, int mode, uint64_t offset, uint64_t length);

  int Sync(uint64_t ino);  // a file: its content and a commit; a directory: a commit
  int Commit();
  // keep = 0: everything not synced is lost; otherwise see the header.
  int Cut(double keep, uint64_t seed);
  Counters Count();
  // When the files in directories named `dirName` were last synced with
  // something to store: the two latest completions, newest first, in
  // CLOCK_MONOTONIC seconds (0 for none). A controller compares them with
  // what its processes were told before a cut.
  std::pair<double, double> LastSyncs(std::string_view dirName);

 private:
  struct Inode {
    uint64_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    uint32_t nlink = 0;    // names in the live tree
    uint64_t lookups = 0;  // references the kernel holds
    FileTime atime{}, mtime{}, ctime{};
    // directories
    std::map<std::string, uint64_t, std::less<>> entries;
    uint64_t parent = 0;
    // files: blocks hold the live content; `dirty` the blocks written since
    // the last sync; `truncatedTo` the lowest size since then.
    uint64_t size = 0;
    uint64_t syncedSize = 0;
    std::map<uint64_t, std::unique_ptr<Block>> blocks;
    std::set<uint64_t> dirty;
    uint64_t truncatedTo = kNotTruncated;
    bool contentChanged = false;
    double syncedAt[2] = {0, 0};  // the last two syncs that stored content, newest first

    bool IsDir() const { return S_ISDIR(mode); }
  };

  Inode* find(uint64_t ino) REQUIRES(mu_);
  Inode* findDir(uint64_t ino, int* err) REQUIRES(mu_);
  // The entry `name` of the directory `parent` (and that directory in *dir);
  // null with *err set when either is missing.
  Inode* findChild(uint64_t parent, std::string_view name, Inode** dir, int* err) REQUIRES(mu_);
  void fill(const Inode& node, struct stat* out) const;
  Inode& make(mode_t mode, uid_t uid, gid_t gid) REQUIRES(mu_);
  void release(Inode& node) REQUIRES(mu_);  // frees it once no name and no kernel reference is left
  void dropName(Inode& dir, std::string_view name, Inode& child) REQUIRES(mu_);
  bool isAncestor(uint64_t ancestor, uint64_t ino) REQUIRES(mu_);
  int commitTree() REQUIRES(mu_);
  const NameRule names_;
  int syncFile(Inode& node, const std::set<uint64_t>& blocks, uint64_t size, uint64_t truncatedTo) REQUIRES(mu_);
  void touch(Inode& node);

  // One call at a time: the inodes (reached only through inodes_) and the
  // journal.
  sys::Mutex mu_;
  std::unique_ptr<Journal> journal_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::unique_ptr<Inode>> inodes_ GUARDED_BY(mu_);
  uint64_t nextIno_ GUARDED_BY(mu_) = kRootIno + 1;
  bool treeChanged_ GUARDED_BY(mu_) = false;
  bool frozen_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);
};

}  // namespace kestrel::powercut
