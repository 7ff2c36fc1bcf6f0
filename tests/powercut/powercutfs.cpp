// powercutfs: a FUSE file system for power-cut tests. It serves a tree held
// in memory, keeps what was synced in a journal outside the mount (see
// tree.h for what counts as durable and journal.h for the file), and on a
// command of its control socket (control.h) cuts the power: what was not
// synced is lost, and the next mount on the same journal holds exactly what
// a disk would after the cut. Ending the process by any means (SIGTERM
// unmounts, SIGKILL leaves a mount to detach) is a cut at that moment too.
//
//   powercutfs --journal FILE --control SOCKET [--names-by-directory-sync]
//              [FUSE options] MOUNTPOINT
//
// --names-by-directory-sync: name changes become durable only by a sync of a
// directory (tree.h), not by a file's sync as on ext4.
//
// Always in the foreground, one request at a time. It uses libfuse's
// low-level interface: the kernel's inode numbers map onto the tree's own
// inodes, so hard links, renames and files unlinked while open or mapped
// need no path bookkeeping (the path-based interface would hide such files
// under temporary names). The kernel must see shared writable mappings as
// a disk would: pages go through the page cache (no direct I/O), msync and
// fsync arrive as writes and then an fsync; the write-back cache is off so
// that every write(2) reaches us when it returns, and the page cache is
// kept across opens (nothing changes the files behind the kernel's back).
#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/powercut/control.h"
#include "tests/powercut/journal.h"
#include "tests/powercut/tree.h"

namespace kestrel::powercut {

namespace {

// Every change reaches the tree through this kernel, which updates what it
// caches itself, so its caches may be trusted for a while.
constexpr double kCacheSeconds = 1.0;

struct Server {
  explicit Server(Tree& t) : tree(t) {}
  Tree& tree;
  // Directory listings taken at opendir, by handle; only the request loop's
  // thread touches them.
  std::unordered_map<uint64_t, std::vector<ListedEntry>> listings;
  uint64_t nextListing = 1;
};

Server& server(fuse_req_t req) { return *static_cast<Server*>(fuse_req_userdata(req)); }
Tree& tree(fuse_req_t req) { return server(req).tree; }

fuse_entry_param entryOf(const struct stat& st) {
  fuse_entry_param e{};
  e.ino = st.st_ino;
  e.attr = st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  return e;
}

void replyEntry(fuse_req_t req, int err, const struct stat& st) {
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  const fuse_entry_param e = entryOf(st);
  // A reply the kernel did not take (the request was interrupted) hands it
  // no reference.
  if (fuse_reply_entry(req, &e) != 0) tree(req).Forget(st.st_ino, 1);
}

void replyAttr(fuse_req_t req, int err, const struct stat& st) {
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_attr(req, &st, kCacheSeconds);
  }
}

void opInit(void*, struct fuse_conn_info* conn) {
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  struct stat st;
  replyEntry(req, tree(req).Lookup(parent, name, &st), st);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  tree(req).Forget(ino, count);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) tree(req).Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  struct stat st;
  replyAttr(req, tree(req).GetAttr(ino, &st), st);
}

void opSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, struct fuse_file_info*) {
  Tree& t = tree(req);
  int err = 0;
  if (toSet & FUSE_SET_ATTR_MODE) err = t.SetMode(ino, attr->st_mode);
  if (err == 0 && (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    err = t.SetOwner(ino, (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1),
                     (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1));
  }
  if (err == 0 && (toSet & FUSE_SET_ATTR_SIZE)) err = t.SetSize(ino, static_cast<uint64_t>(attr->st_size));
  if (err == 0 && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    FileTime now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const FileTime* atime = nullptr;
    const FileTime* mtime = nullptr;
    if (toSet & FUSE_SET_ATTR_ATIME) atime = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? &now : &attr->st_atim;
    if (toSet & FUSE_SET_ATTR_MTIME) mtime = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? &now : &attr->st_mtim;
    err = t.SetTimes(ino, atime, mtime);
  }
  struct stat st;
  if (err == 0) err = t.GetAttr(ino, &st);
  replyAttr(req, err, st);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  struct stat st;
  replyEntry(req, tree(req).Create(parent, name, S_IFDIR | (mode & 07777), ctx->uid, ctx->gid, &st), st);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, tree(req).Unlink(parent, name));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, tree(req).Rmdir(parent, name));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
  fuse_reply_err(req, tree(req).Rename(parent, name, newParent, newName, flags));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  struct stat st;
  replyEntry(req, tree(req).Link(ino, newParent, newName, &st), st);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (fi->flags & O_TRUNC) {
    if (const int err = tree(req).SetSize(ino, 0)) {
      fuse_reply_err(req, err);
      return;
    }
  }
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  struct stat st;
  if (const int err = tree(req).Create(parent, name, S_IFREG | (mode & 07777), ctx->uid, ctx->gid, &st)) {
    fuse_reply_err(req, err);
    return;
  }
  const fuse_entry_param e = entryOf(st);
  fi->keep_cache = 1;
  if (fuse_reply_create(req, &e, fi) != 0) tree(req).Forget(st.st_ino, 1);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
  std::string data;
  if (const int err = tree(req).Read(ino, static_cast<uint64_t>(offset), size, &data)) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_buf(req, data.data(), data.size());
  }
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (const int err = tree(req).Write(ino, static_cast<uint64_t>(offset), std::string_view(buf, size))) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, size);
  }
}

// Closing a descriptor syncs nothing, on a disk or here.
void opFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }
void opRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void opSync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) { fuse_reply_err(req, tree(req).Sync(ino)); }

void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info*) {
  fuse_reply_err(req, tree(req).Allocate(ino, mode, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)));
}

void opOpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Server& s = server(req);
  std::vector<ListedEntry> entries;
  if (const int err = s.tree.List(ino, &entries)) {
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = s.nextListing++;
  s.listings.emplace(fi->fh, std::move(entries));
  if (fuse_reply_open(req, fi) != 0) s.listings.erase(fi->fh);
}

void opReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi) {
  Server& s = server(req);
  auto it = s.listings.find(fi->fh);
  if (it == s.listings.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  const std::vector<ListedEntry>& entries = it->second;
  std::string buf(size, '\0');
  size_t used = 0;
  for (size_t i = static_cast<size_t>(offset); i < entries.size(); ++i) {
    struct stat st {};
    st.st_ino = entries[i].ino;
    st.st_mode = entries[i].mode;
    const size_t need =
        fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name.c_str(), &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  server(req).listings.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void opStatFs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = st.f_frsize = kBlockSize;
  st.f_blocks = 1ULL << 30;
  st.f_bfree = st.f_bavail = 1ULL << 29;
  st.f_files = 1ULL << 20;
  st.f_ffree = st.f_favail = 1ULL << 19;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops makeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetAttr;
  ops.setattr = opSetAttr;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.link = opLink;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opSync;
  ops.fsyncdir = opSync;
  ops.fallocate = opFallocate;
  ops.opendir = opOpenDir;
  ops.readdir = opReadDir;
  ops.releasedir = opReleaseDir;
  ops.statfs = opStatFs;
  return ops;
}

struct ArgsFree {
  void operator()(fuse_args* a) const { fuse_opt_free_args(a); }
};
struct SessionDestroy {
  void operator()(fuse_session* s) const { fuse_session_destroy(s); }
};
struct SessionUnmount {
  void operator()(fuse_session* s) const { fuse_session_unmount(s); }
};
struct SignalsRemove {
  void operator()(fuse_session* s) const { fuse_remove_signal_handlers(s); }
};

int usage() {
  std::fprintf(stderr,
               "usage: powercutfs --journal FILE --control SOCKET [--names-by-directory-sync] "
               "[FUSE options] MOUNTPOINT\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string journalPath;
  std::string controlPath;
  NameRule names = NameRule::kAnySync;
  std::vector<char*> fuseArgv{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--journal" || arg == "--control") && i + 1 < argc) {
      (arg == "--journal" ? journalPath : controlPath) = argv[++i];
    } else if (arg == "--names-by-directory-sync") {
      names = NameRule::kDirectorySync;
    } else {
      fuseArgv.push_back(argv[i]);
    }
  }
  if (journalPath.empty() || controlPath.empty()) return usage();

  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  std::unique_ptr<fuse_args, ArgsFree> argsOwner(&args);
  fuse_cmdline_opts opts{};
  if (fuse_parse_cmdline(&args, &opts) != 0) return usage();
  std::unique_ptr<char, decltype(&std::free)> mountpoint(opts.mountpoint, &std::free);
  if (mountpoint == nullptr) return usage();

  DurableState state;
  Result<std::unique_ptr<Journal>> journal = Journal::Open(journalPath, &state);
  if (!journal) {
    std::fprintf(stderr, "powercutfs: %s\n", journal.error().Text().c_str());
    return 1;
  }
  Tree tree(std::move(state), std::move(*journal), ::getuid(), ::getgid(), names);
  Server srv(tree);

  const fuse_lowlevel_ops ops = makeOps();
  std::unique_ptr<fuse_session, SessionDestroy> session(fuse_session_new(&args, &ops, sizeof ops, &srv));
  if (session == nullptr) return 1;
  if (fuse_set_signal_handlers(session.get()) != 0) return 1;
  std::unique_ptr<fuse_session, SignalsRemove> signals(session.get());
  if (fuse_session_mount(session.get(), mountpoint.get()) != 0) return 1;
  std::unique_ptr<fuse_session, SessionUnmount> mounted(session.get());

  // The socket appears once the mount is in place: the controller's sign
  // that the file system is ready.
  Result<std::unique_ptr<Control>> control = Control::Start(controlPath, tree);
  if (!control) {
    std::fprintf(stderr, "powercutfs: %s\n", control.error().Text().c_str());
    return 1;
  }
  // A positive result is the signal that ended the loop: a normal stop.
  return fuse_session_loop(session.get()) < 0 ? 1 : 0;
}

}  // namespace

}  // namespace kestrel::powercut

int main(int argc, char** argv) { return kestrel::powercut::run(argc, argv); }
