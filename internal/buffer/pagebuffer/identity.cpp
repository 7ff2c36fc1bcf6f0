// The buffer's identity file (see identity.h).
#include "internal/buffer/pagebuffer/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::pagebuffer {
namespace {

// Two hex characters come from each byte, so a 32-character identity takes 16 random bytes.
constexpr size_t kIdentityBytes = kIdentityLength / 2;

Result<std::string> randomIdentity() {
  unsigned char bytes[kIdentityBytes];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
  // continues from `got` until the array is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + sys::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kIdentityLength);
  for (const unsigned char b : bytes) {
    // High half first: the byte 0xA3 becomes "a3".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing file counts as "no identity"; any other failure is an error, so OpenIdentity
    // never replaces a file it could not open or read.
    if (errno == ENOENT) return std::optional<std::string>();
    return sys::PathError("open", path, errno);
  }
  std::string text;
  if (const int err = sys::ReadAll(fd.get(), &text); err != 0) return sys::PathError("read", path, err);
  return std::optional<std::string>(std::move(text));
}

// The order matters: the content is synced before the rename, so a crash cannot leave the final
// name on a file with missing content. Until the rename, a file already at `path` stays untouched.
Error writeDurably(const std::string& dir, const std::string& identity) {
  const std::string path = sys::JoinPath(dir, kIdentityFile);
  const std::string temp = path + ".tmp";
  sys::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return sys::PathError("open", temp, errno);
  int err = sys::WriteAll(fd.get(), identity + "\n");
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.Close();
  if (err != 0) {
    (void)::unlink(temp.c_str());
    return sys::PathError("write", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    err = errno;
    (void)::unlink(temp.c_str());
    return sys::PathError("rename", temp, err);
  }
  // The rename itself survives a power cut only once the directory is synced. If this fails, the
  // caller gets an error although the new file is already in place.
  return sys::SyncDir(dir);
}

}  // namespace

bool IsIdentity(std::string_view text) {
  return text.size() == kIdentityLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<OpenedIdentity> OpenIdentity(const std::string& dir, bool fresh) {
  OpenedIdentity opened;
  const std::string path = sys::JoinPath(dir, kIdentityFile);
  Result<std::optional<std::string>> text = readFile(path);
  if (!text) return text.error();
  if (*text) {
    const std::string& held = **text;
    // The size is checked first, so back() never runs on an empty string.
    if (held.size() == kIdentityLength + 1 && held.back() == '\n' &&
        IsIdentity(std::string_view(held).substr(0, kIdentityLength))) {
      // With `fresh`, a valid identity falls through to be remade, and `replaced` stays empty.
      if (!fresh) {
        opened.identity = held.substr(0, kIdentityLength);
        return opened;
      }
    } else {
      opened.replaced = path + " does not hold an identity (32 lower-case hex characters and a newline)";
    }
  }
  Result<std::string> made = randomIdentity();
  if (!made) return made.error();
  if (Error err = writeDurably(dir, *made)) return Error::Wrap("can't keep the buffer's identity", err);
  opened.identity = std::move(made).value();
  return opened;
}

}  // namespace kestrel::pagebuffer
