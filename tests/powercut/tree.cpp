// The in-memory tree: the live state the kernel sees, and the syncs and
// commits that hand pieces of it to the journal.
#include "tests/powercut/tree.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <random>

namespace kestrel::powercut {

namespace {

// Keeps a file tree in memory as inodes found by number, with directory entries that map names to
// those numbers. Changes go to the live inodes at once and only mark what is pending: treeChanged_
// for names and attributes, and contentChanged, dirty and truncatedTo for a file's content. Sync,
// Commit and a torn Cut pass pending state to the journal, from whose replayed state the
// constructor rebuilds the tree. The capitalised methods hold mu_ for their whole run, and the
// helpers they call rely on that lock. Once Cut sets frozen_, changes and syncs fail while reads
// go on.
constexpr size_t kNameMax = 255;

// Rounds up: 0 bytes need 0 blocks, 1 and 4096 need 1, 4097 need 2.
uint64_t blocksUpTo(uint64_t size) { return (size + kBlockSize - 1) / kBlockSize; }

FileTime now() {
  FileTime t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// CLOCK_MONOTONIC, the clock of Python's time.monotonic.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the file images' blocks are moved out of it
Tree::Tree(DurableState state, std::unique_ptr<Journal> journal, uid_t uid, gid_t gid, NameRule names)
    : names_(names), journal_(std::move(journal)) {
  // The root is made first, so an empty journal still yields a usable tree; if the journal lists
  // the root, the loop below fills in this same inode.
  auto root = std::make_unique<Inode>();
  root->ino = root->parent = kRootIno;
  root->mode = S_IFDIR | 0755;
  root->uid = uid;
  root->gid = gid;
  root->atime = root->mtime = root->ctime = now();
  inodes_.emplace(kRootIno, std::move(root));
  for (const InodeAttr& a : state.inodes) {
    auto& node = inodes_[a.ino];
    if (!node) node = std::make_unique<Inode>();
    node->ino = a.ino;
    node->mode = a.mode;
    node->uid = a.uid;
    node->gid = a.gid;
    node->atime = node->mtime = node->ctime = now();
    // New numbers start above the highest one replayed: after inodes 1, 5 and 9 the next is at
    // least 10, so no surviving inode is overwritten.
    nextIno_ = std::max(nextIno_, a.ino + 1);
  }
  for (const DirEntry& e : state.entries) {
    Inode* dir = find(e.parent);
    Inode* child = find(e.child);
    if (dir == nullptr || child == nullptr) continue;
    dir->entries.emplace(e.name, e.child);
    // Link counts are not in the journal and are rebuilt from the entries. A directory holding one
    // subdirectory ends at 3: its name, its "." and the child's "..".
    ++child->nlink;
    if (child->IsDir()) {
      child->parent = e.parent;
      ++child->nlink;  // its "."
      ++dir->nlink;    // its ".."
    }
  }
  find(kRootIno)->nlink += 2;  // "." and the mount point's name
  for (auto& [ino, image] : state.files) {
    Inode* node = find(ino);
    if (node == nullptr) continue;
    // Replayed content is already durable, so the synced size starts equal to the live one and no
    // block is marked dirty.
    node->size = node->syncedSize = image.size;
    node->blocks = std::move(image.blocks);
  }
}

// The map owns the inodes through unique_ptr, so a returned pointer survives later insertions and
// is valid until release erases that inode.
Tree::Inode* Tree::find(uint64_t ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : it->second.get();
}

Tree::Inode* Tree::findDir(uint64_t ino, int* err) {
  Inode* node = find(ino);
  if (node == nullptr) {
    *err = ENOENT;
  } else if (!node->IsDir()) {
    *err = ENOTDIR;
    node = nullptr;
  }
  return node;
}

// On failure *dir tells the two cases apart: null when the parent is missing or not a directory,
// set when only the name is missing.
Tree::Inode* Tree::findChild(uint64_t parent, std::string_view name, Inode** dir, int* err) {
  *dir = findDir(parent, err);
  if (*dir == nullptr) return nullptr;
  auto it = (*dir)->entries.find(name);
  if (it == (*dir)->entries.end()) {
    *err = ENOENT;
    return nullptr;
  }
  return find(it->second);
}

// The caller must still give the inode its entry, link count and lookup count; until then release
// would erase it.
Tree::Inode& Tree::make(mode_t mode, uid_t uid, gid_t gid) {
  auto node = std::make_unique<Inode>();
  node->ino = nextIno_++;
  node->mode = mode;
  node->uid = uid;
  node->gid = gid;
  node->atime = node->mtime = node->ctime = now();
  Inode& ref = *node;
  inodes_.emplace(ref.ino, std::move(node));
  return ref;
}

void Tree::fill(const Inode& node, struct stat* out) const {
  *out = {};
  out->st_ino = node.ino;
  out->st_mode = node.mode;
  out->st_nlink = node.nlink;
  out->st_uid = node.uid;
  out->st_gid = node.gid;
  out->st_size = static_cast<off_t>(node.IsDir() ? kBlockSize : node.size);
  out->st_blksize = kBlockSize;
  // st_blocks counts 512-byte units, so each block held adds 8. Holes and reserved space add
  // nothing.
  out->st_blocks = static_cast<blkcnt_t>(node.blocks.size() * (kBlockSize / 512));
  out->st_atim = node.atime;
  out->st_mtim = node.mtime;
  out->st_ctim = node.ctime;
}

// An inode goes only when it has neither a name nor a kernel reference, which keeps an unlinked
// file usable while it is open. The reference passed in may dangle afterwards.
void Tree::release(Inode& node) {
  if (node.ino != kRootIno && node.nlink == 0 && node.lookups == 0) inodes_.erase(node.ino);
}

void Tree::touch(Inode& node) { node.mtime = node.ctime = now(); }

int Tree::Lookup(uint64_t parent, std::string_view name, struct stat* out) {
  sys::MutexLock lock(mu_);
  int err = 0;
  Inode* dir = findDir(parent, &err);
  if (dir == nullptr) return err;
  Inode* child = nullptr;
  if (name == ".") {
    child = dir;
  } else if (name == "..") {
    child = find(dir->parent);
  } else if (auto it = dir->entries.find(name); it != dir->entries.end()) {
    child = find(it->second);
  }
  if (child == nullptr) return ENOENT;
  // Each successful lookup gives the kernel one reference, which comes back through Forget.
  ++child->lookups;
  fill(*child, out);
  return 0;
}

void Tree::Forget(uint64_t ino, uint64_t count) {
  sys::MutexLock lock(mu_);
  Inode* node = find(ino);
  if (node == nullptr) return;
  // Clamped because the count is unsigned: forgetting 5 of 2 references leaves 0 and does not
  // wrap.
  node->lookups -= std::min(count, node->lookups);
  release(*node);
}

int Tree::GetAttr(uint64_t ino, struct stat* out) {
  sys::MutexLock lock(mu_);
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  fill(*node, out);
  return 0;
}

int Tree::SetMode(uint64_t ino, mode_t mode) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  // Only the permission bits are replaced; the file type stays as it was created.
  node->mode = (node->mode & S_IFMT) | (mode & 07777);
  node->ctime = now();
  treeChanged_ = true;
  return 0;
}

int Tree::SetOwner(uint64_t ino, uid_t uid, gid_t gid) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  // As with chown, an id of -1 leaves that owner or group unchanged.
  if (uid != static_cast<uid_t>(-1)) node->uid = uid;
  if (gid != static_cast<gid_t>(-1)) node->gid = gid;
  node->ctime = now();
  treeChanged_ = true;
  return 0;
}

int Tree::SetTimes(uint64_t ino, const FileTime* atime, const FileTime* mtime) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (atime != nullptr) node->atime = *atime;
  if (mtime != nullptr) node->mtime = *mtime;
  // Times are not part of a tree record, so treeChanged_ stays as it is and the next mount stamps
  // inodes afresh.
  node->ctime = now();
  return 0;
}

int Tree::SetSize(uint64_t ino, uint64_t size) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (node->IsDir()) return EISDIR;
  if (size < node->size) {
    // Shrinking to 5000 keeps blocks 0 and 1, drops the rest, and below clears block 1 from byte
    // 904 on. Dirty marks go with their blocks, since syncFile expects a block behind each mark.
    const uint64_t keep = blocksUpTo(size);
    node->blocks.erase(node->blocks.lower_bound(keep), node->blocks.end());
    node->dirty.erase(node->dirty.lower_bound(keep), node->dirty.end());
    // Bytes past the end read as zeros if the file grows again.
    if (size % kBlockSize != 0) {
      if (auto it = node->blocks.find(size / kBlockSize); it != node->blocks.end()) {
        std::memset(it->second->data() + size % kBlockSize, 0, kBlockSize - size % kBlockSize);
        // The durable copy may still hold the old tail, so the cleared block has to be written at
        // the next sync.
        node->dirty.insert(it->first);
      }
    }
    // Keeps the lowest cut since the last sync: shrinking to 5000, growing, then shrinking to 8000
    // leaves 5000, as durable bytes beyond that are void.
    node->truncatedTo = std::min(node->truncatedTo, size);
  }
  node->size = size;
  node->contentChanged = true;
  touch(*node);
  return 0;
}

int Tree::Create(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, struct stat* out) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  if (name.size() > kNameMax) return ENAMETOOLONG;
  int err = 0;
  Inode* dir = findDir(parent, &err);
  if (dir == nullptr) return err;
  if (dir->entries.contains(name)) return EEXIST;
  if (!S_ISDIR(mode) && !S_ISREG(mode)) return EPERM;
  Inode& node = make(mode, uid, gid);
  dir->entries.emplace(std::string(name), node.ino);
  node.nlink = 1;
  if (node.IsDir()) {
    node.parent = dir->ino;
    ++node.nlink;
    ++dir->nlink;
  }
  // The reply to a create carries a reference just as a lookup does.
  node.lookups = 1;
  touch(*dir);
  treeChanged_ = true;
  fill(node, out);
  return 0;
}

// The name must exist, and a directory must already be found empty, because its count drops
// straight to 0 for both its name and its ".". Callers run release afterwards to free the inode if
// nothing refers to it.
void Tree::dropName(Inode& dir, std::string_view name, Inode& child) {
  dir.entries.erase(dir.entries.find(name));
  if (child.IsDir()) {
    child.nlink = 0;
    --dir.nlink;
  } else {
    --child.nlink;
  }
  touch(dir);
  child.ctime = now();
  treeChanged_ = true;
}

int Tree::Unlink(uint64_t parent, std::string_view name) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  int err = 0;
  Inode* dir = nullptr;
  Inode* child = findChild(parent, name, &dir, &err);
  if (child == nullptr) return err;
  if (child->IsDir()) return EISDIR;
  dropName(*dir, name, *child);
  release(*child);
  return 0;
}

int Tree::Rmdir(uint64_t parent, std::string_view name) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  int err = 0;
  Inode* dir = nullptr;
  Inode* child = findChild(parent, name, &dir, &err);
  if (child == nullptr) return err;
  if (!child->IsDir()) return ENOTDIR;
  if (!child->entries.empty()) return ENOTEMPTY;
  dropName(*dir, name, *child);
  release(*child);
  return 0;
}

// The walk begins at ino itself, so a directory counts as its own ancestor. The root is its own
// parent, hence the explicit stop there.
bool Tree::isAncestor(uint64_t ancestor, uint64_t ino) {
  for (;;) {
    if (ino == ancestor) return true;
    if (ino == kRootIno) return false;
    ino = find(ino)->parent;
  }
}

int Tree::Rename(uint64_t parent, std::string_view name, uint64_t newParent, std::string_view newName, unsigned flags) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  // RENAME_NOREPLACE is the only flag handled; others, such as an exchange of two names, are
  // refused.
  if ((flags & ~RENAME_NOREPLACE) != 0) return EINVAL;
  if (newName.size() > kNameMax) return ENAMETOOLONG;
  int err = 0;
  Inode* from = findDir(parent, &err);
  Inode* to = from == nullptr ? nullptr : findDir(newParent, &err);
  if (to == nullptr) return err;
  auto src = from->entries.find(name);
  if (src == from->entries.end()) return ENOENT;
  Inode& node = *find(src->second);
  // Moving a directory into itself or below itself would cut that subtree off from the root in a
  // loop.
  if (node.IsDir() && isAncestor(node.ino, to->ino)) return EINVAL;
  if (auto dst = to->entries.find(newName); dst != to->entries.end()) {
    if (flags & RENAME_NOREPLACE) return EEXIST;
    Inode& old = *find(dst->second);
    // Both names already lead to the same inode: POSIX has rename succeed and leave both in place.
    if (old.ino == node.ino) return 0;
    if (node.IsDir() && !old.IsDir()) return ENOTDIR;
    if (!node.IsDir() && old.IsDir()) return EISDIR;
    if (old.IsDir() && !old.entries.empty()) return ENOTEMPTY;
    // The old target must go first, as emplace does not replace an existing entry. src stays valid
    // because a different entry is erased.
    dropName(*to, newName, old);
    release(old);
  }
  from->entries.erase(src);
  to->entries.emplace(std::string(newName), node.ino);
  // Only a move between directories shifts a "..", so a rename within one directory leaves the
  // link counts alone.
  if (node.IsDir() && from != to) {
    --from->nlink;
    ++to->nlink;
    node.parent = to->ino;
  }
  touch(*from);
  touch(*to);
  node.ctime = now();
  treeChanged_ = true;
  return 0;
}

int Tree::Link(uint64_t ino, uint64_t newParent, std::string_view newName, struct stat* out) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  if (newName.size() > kNameMax) return ENAMETOOLONG;
  int err = 0;
  Inode* dir = findDir(newParent, &err);
  if (dir == nullptr) return err;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  // A second name for a directory would break the single parent that ".." and isAncestor depend
  // on.
  if (node->IsDir()) return EPERM;
  if (dir->entries.contains(newName)) return EEXIST;
  dir->entries.emplace(std::string(newName), ino);
  ++node->nlink;
  ++node->lookups;
  node->ctime = now();
  touch(*dir);
  treeChanged_ = true;
  fill(*node, out);
  return 0;
}

int Tree::List(uint64_t ino, std::vector<ListedEntry>* out) {
  sys::MutexLock lock(mu_);
  int err = 0;
  Inode* dir = findDir(ino, &err);
  if (dir == nullptr) return err;
  out->clear();
  out->push_back({".", dir->ino, dir->mode});
  out->push_back({"..", dir->parent, S_IFDIR});
  for (const auto& [name, child] : dir->entries) out->push_back({name, child, find(child)->mode});
  return 0;
}

int Tree::Read(uint64_t ino, uint64_t offset, size_t size, std::string* out) {
  sys::MutexLock lock(mu_);
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (node->IsDir()) return EISDIR;
  out->clear();
  if (offset >= node->size) return 0;
  const uint64_t end = std::min<uint64_t>(node->size, offset + size);
  // Zeros are laid down first, so any range without a block reads as a hole.
  out->assign(end - offset, '\0');
  auto it = node->blocks.lower_bound(offset / kBlockSize);
  for (; it != node->blocks.end() && it->first * kBlockSize < end; ++it) {
    // Reading 200 bytes at 4000 takes 96 bytes from the end of block 0, then 104 from the start of
    // block 1, placed at position 96 of the result.
    const uint64_t from = std::max(offset, it->first * kBlockSize);
    const uint64_t to = std::min(end, (it->first + 1) * kBlockSize);
    std::memcpy(out->data() + (from - offset), it->second->data() + from % kBlockSize, to - from);
  }
  return 0;
}

int Tree::Write(uint64_t ino, uint64_t offset, std::string_view data) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (node->IsDir()) return EISDIR;
  ++counters_.writes;
  counters_.writtenBytes += data.size();
  uint64_t at = offset;
  while (!data.empty()) {
    const uint64_t index = at / kBlockSize;
    // Splits at block borders: 5000 bytes at offset 4000 go in as 96, 4096 and 808.
    const size_t n = std::min<size_t>(data.size(), kBlockSize - at % kBlockSize);
    auto& block = node->blocks[index];
    // A new block starts zeroed, so the bytes around a partial write read as zeros.
    if (!block) block = std::make_unique<Block>(Block{});
    std::memcpy(block->data() + at % kBlockSize, data.data(), n);
    node->dirty.insert(index);
    data.remove_prefix(n);
    at += n;
  }
  node->size = std::max(node->size, at);
  node->contentChanged = true;
  touch(*node);
  return 0;
}

int Tree::Allocate(uint64_t ino, int mode, uint64_t offset, uint64_t length) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  // With FALLOC_FL_KEEP_SIZE the call succeeds and changes nothing; other modes, such as punching
  // holes, are not supported.
  if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE) return EOPNOTSUPP;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (node->IsDir()) return EISDIR;
  // Blocks are reserved without limit here, so a reservation is only a size.
  if (mode == 0 && offset + length > node->size) {
    node->size = offset + length;
    node->contentChanged = true;
    node->ctime = now();
  }
  return 0;
}

int Tree::commitTree() {
  if (!treeChanged_) return 0;
  std::vector<InodeAttr> attrs;
  std::vector<DirEntry> entries;
  for (const auto& [ino, node] : inodes_) {
    // A file that is open but has no name left is kept out of the record, so it does not survive a
    // cut.
    if (node->nlink == 0 && ino != kRootIno) continue;
    attrs.push_back({ino, node->mode, node->uid, node->gid});
    for (const auto& [name, child] : node->entries) entries.push_back({ino, name, child});
  }
  if (const int err = journal_->AppendTree(attrs, entries)) return err;
  // Cleared only after the append succeeds, so a failed commit stays pending for the next attempt.
  treeChanged_ = false;
  ++counters_.commits;
  return 0;
}

int Tree::syncFile(Inode& node, const std::set<uint64_t>& blocks, uint64_t size, uint64_t truncatedTo) {
  std::vector<std::pair<uint64_t, const Block*>> content;
  content.reserve(blocks.size());
  // at() throws on a missing block, so blocks must be a subset of those the file holds; Write and
  // SetSize keep dirty that way.
  for (const uint64_t index : blocks) content.emplace_back(index, node.blocks.at(index).get());
  if (const int err = journal_->AppendData(node.ino, size, truncatedTo, content)) return err;
  node.syncedSize = size;
  return 0;
}

int Tree::Sync(uint64_t ino) {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  Inode* node = find(ino);
  if (node == nullptr) return ENOENT;
  if (!node->IsDir()) ++counters_.syncs;
  // Names are committed before content, and a failure here ends the sync with no content logged.
  // Under kDirectorySync a file's sync leaves name changes pending.
  if (node->IsDir() || names_ == NameRule::kAnySync) {
    if (const int err = commitTree()) return err;
  }
  if (node->IsDir() || !node->contentChanged) return 0;
  if (const int err = syncFile(*node, node->dirty, node->size, node->truncatedTo)) return err;
  // The pending marks are reset only once the append has succeeded; after an error the next sync
  // sends the same blocks again.
  node->dirty.clear();
  node->truncatedTo = kNotTruncated;
  node->contentChanged = false;
  node->syncedAt[1] = node->syncedAt[0];
  node->syncedAt[0] = monotonicSeconds();
  return 0;
}

int Tree::Commit() {
  sys::MutexLock lock(mu_);
  if (frozen_) return EIO;
  return commitTree();
}

int Tree::Cut(double keep, uint64_t seed) {
  sys::MutexLock lock(mu_);
  if (frozen_) return 0;
  // Set before anything is appended, so the tree stays frozen even if a torn cut fails halfway.
  frozen_ = true;
  counters_.cut = true;
  // Nothing needs writing for a clean cut: the journal already holds just what was synced.
  if (keep <= 0) return 0;
  std::mt19937_64 random(seed);
  std::bernoulli_distribution kept(std::min(keep, 1.0));
  // One draw decides for all pending name changes together, since a tree record replaces the whole
  // tree.
  if (kept(random)) {
    if (const int err = commitTree()) return err;
  }
  // In inode order, so that a seed picks the same blocks every time.
  std::map<uint64_t, Inode*> files;
  for (const auto& [ino, node] : inodes_) {
    if (!node->dirty.empty()) files.emplace(ino, node.get());
  }
  for (const auto& [ino, node] : files) {
    std::set<uint64_t> blocks;
    for (const uint64_t index : node->dirty) {
      if (kept(random)) blocks.insert(index);
    }
    if (blocks.empty()) continue;
    // The durable size reaches only as far as the kept blocks. With 5000 bytes synced and 13000
    // live, keeping just block 1 gives 8192, while keeping block 3 gives 13000.
    const uint64_t reach = std::min(node->size, (*blocks.rbegin() + 1) * kBlockSize);
    if (const int err = syncFile(*node, blocks, std::max(node->syncedSize, reach), kNotTruncated)) return err;
  }
  return 0;
}

Counters Tree::Count() {
  sys::MutexLock lock(mu_);
  return counters_;
}

std::pair<double, double> Tree::LastSyncs(std::string_view dirName) {
  sys::MutexLock lock(mu_);
  // The third slot is scratch: with 9 and 5 held, a 7 goes there and the descending sort leaves 9,
  // 7, 5. Directories of the same name under different parents are pooled.
  double latest[3] = {0, 0, 0};
  for (const auto& [ino, parent] : inodes_) {
    if (!parent->IsDir()) continue;
    const auto dir = parent->entries.find(dirName);
    if (dir == parent->entries.end()) continue;
    const Inode* d = find(dir->second);
    if (d == nullptr || !d->IsDir()) continue;
    for (const auto& [name, child] : d->entries) {
      const Inode* file = find(child);
      if (file == nullptr || file->IsDir()) continue;
      for (const double t : file->syncedAt) {
        latest[2] = t;
        std::sort(std::begin(latest), std::end(latest), std::greater<>());
      }
    }
  }
  return {latest[0], latest[1]};
}

}  // namespace kestrel::powercut
