// The read and write loops of OsFile over the file-call seam, whole-file helpers and the lexical
// path functions of fs.h (over the path syntax of fs_root.h). fs.cpp holds the calls on paths.
#include <atomic>
#include <cerrno>

#include "base/folder.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "base/os_calls.h"
#include "base/os_error.h"
#include "base/system.h"

namespace et {
namespace {

OsCalls& Os() { return OsCalls::Current(); }

}  // namespace

OsFile& OsFile::operator=(OsFile&& o) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    Close();
    // The -1 left behind makes the source's own Close do nothing, so one object owns the
    // descriptor.
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

OsFile::~OsFile() { Close(); }

void OsFile::Close() {
  if (fd_ >= 0) Os().close(fd_);
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

// Takes ownership of `fd`: the returned file closes it, so the caller must not. `path` serves the
// error messages.
OsFile OsFile::Adopt(int fd, std::string path) {
  OsFile f;
  f.fd_ = fd;
  f.path_ = std::move(path);
  return f;
}

// One successful pread, repeated only after a signal interrupts it. The count may be short of the
// buffer; 0 means end of file, or an empty buffer.
Result<size_t> OsFile::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  for (;;) {
    ssize_t n = Os().pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Status OsFile::ReadFullAt(std::span<uint8_t> buf, int64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
    // Goes on after a short read: with 10 bytes wanted at offset 100 and 4 read, the next call
    // asks for 6 at 104.
    auto n = ReadAt(buf.subspan(done), off + static_cast<int64_t>(done));
    if (!n) return Fail(n.error());
    // Without this, a file shorter than asked would keep the loop turning forever.
    if (*n == 0) return Fail(Error::New(fmt::format("read {}: unexpected end of file", path_)));
    done += *n;
  }
  return {};
}

// Reads at the descriptor's own position, which each call moves on; ReadAt leaves it alone.
Result<size_t> OsFile::Read(std::span<uint8_t> buf) const {
  for (;;) {
    ssize_t n = Os().read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Status OsFile::WriteAt(std::span<const uint8_t> data, int64_t off) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = Os().pwrite(fd_, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      // `done` has not moved, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// On failure, the bytes of earlier rounds stay written.
Status OsFile::Write(std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = Os().write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status OsFile::Truncate(int64_t size) const {
  if (Os().ftruncate(fd_, size) != 0) return Fail(OsError("truncate", path_, errno));
  return {};
}

Status OsFile::Sync() const {
  if (Os().fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
  return {};
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  auto f = OsFile::Open(path, OsFile::Mode::Read);
  if (!f) return Fail(f.error());
  std::vector<uint8_t> out;
  // The size is only a hint for the allocation, and a failure to get it is ignored: the loop below
  // reads until end of file, whatever the size said.
  if (auto size = f->Size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  uint8_t buf[65536];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

Result<std::string> ReadFileText(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// The token tells processes apart and the counter tells calls within one apart, also across
// threads. As only a suffix is added, the name stays in the same folder as `path`.
std::string TemporaryNameFor(const std::string& path) {
  static const uint64_t process_token = RandomU64();
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.tmp-{:016x}-{}", path, process_token, counter.fetch_add(1));
}

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, AtomicWriteOptions options) {
  std::string dir = DirName(path);
  if (auto s = MkdirAll(dir); !s) return s;
  auto folder = Folder::Open(dir);
  if (!folder) return Fail(folder.error());
  // The folder must exist and be open by now, as the write takes only the last name, relative to
  // it.
  return folder->WriteAtomic(BaseName(path), data, options);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  auto folder = Folder::Open(path);
  if (!folder) return Fail(folder.error());
  return folder->List("");
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const PathRoot root = RootOf(p);
  // A Windows root such as "C:" has no slash and is not rooted, so a leading ".." after it is
  // kept.
  const bool rooted = !root.text.empty() && root.text.back() == '/';
  const std::string_view seps = PathSeparators();
  std::vector<std::string_view> parts;
  size_t i = root.length;
  while (i <= p.size()) {
    size_t j = p.find_first_of(seps, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the name before it. With none left it is kept in a relative path and
      // dropped at a root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = root.text;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute `b` does not replace `a`: "a" and "/b" give "a/b". A ".." in `b` can climb out of
// `a`.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view p) {
  size_t k = p.find_last_of(PathSeparators());
  if (k == std::string_view::npos) return ".";
  // The separator is kept so that "/x" gives "/" and not ".". A trailing one counts too: "a/b/"
  // gives "a/b", while BaseName gives "b".
  return CleanPath(p.substr(0, k + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  const std::string_view seps = PathSeparators();
  while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  // A path of separators alone has been cut down to one by now.
  if (p.size() == 1 && seps.find(p[0]) != std::string_view::npos) return "/";
  size_t k = p.find_last_of(seps);
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string NativeRelative(std::string_view manifest_path) { return std::string(manifest_path); }

}  // namespace et
