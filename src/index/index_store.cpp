/*
 * Keeps indexes as files in a directory, each under a name made from the data file's identity.
 * Saving writes a temporary file, renames it into place and then trims the directory; loading
 * reads the named file whole and leaves it to decode_index() to accept it. Processes share no
 * lock: they meet only in the directory, through names of their own and the rename. span_matches()
 * is the separate check of the data itself against an index already loaded.
 */
#include "index/index_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "index/index_file.h"
#include "base/owned_fd.h"
#include "base/crc32.h"

namespace disc {

namespace {

constexpr char kSuffix[] = ".wix";
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kHexName = 48;  // device, inode and path hash, 16 digits each
constexpr size_t kHexUnique = 16;

std::string hex16(uint64_t value) {
  char text[17];
  // Padding to 16 digits gives every name the same length, which lets is_index_file_name() test it
  // by position.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool all_hex(const std::string& text, size_t from, size_t n) {
  // Callers rely on this length check: after a true result, comparing from the offset `from` + `n`
  // is within the string.
  if (text.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// FNV-1a, 64 bits: the path only picks a name; the identity decides.
uint64_t path_hash(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325u;
  // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and the
  // hash would differ between platforms.
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Reads errno, so it has to be called before any cleanup, such as unlinkat(), that could overwrite
// it.
IndexError errno_error(IndexError::Code code, const char* what) {
  return IndexError::of(code, std::string(what) + ": " + std::strerror(errno));
}

bool write_all(int fd, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since going on could loop forever; a short write
    // just continues from `done`.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A temporary name no other writer has, in this process or another.
std::string temp_name(const std::string& name) {
  static std::atomic<uint32_t> counter{0};
  // The process id fills the high half and a counter the low one: the third name made by process 5
  // ends in 0000000500000002.
  const uint64_t unique = (static_cast<uint64_t>(getpid()) << 32) | counter.fetch_add(1);
  return name + "." + hex16(unique) + kTempSuffix;
}

}  // namespace

bool identity_of(int fd, const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->mtime_ns = nanoseconds(st.st_mtim);
  identity->ctime_ns = nanoseconds(st.st_ctim);
  identity->path_hash = path_hash(path);
  return true;
}

std::string index_file_name(const FileIdentity& identity) {
  return hex16(identity.device) + hex16(identity.inode) + hex16(identity.path_hash) + kSuffix;
}

bool is_index_file_name(const std::string& name) {
  // sizeof counts the closing null, hence the - 1: a plain name has 48 + 4 = 52 characters, a
  // temporary one 52 + 1 + 16 + 4 = 73.
  const size_t base = kHexName + sizeof kSuffix - 1;
  if (!all_hex(name, 0, kHexName) || name.compare(kHexName, sizeof kSuffix - 1, kSuffix) != 0) return false;
  if (name.size() == base) return true;
  return name.size() == base + 1 + kHexUnique + sizeof kTempSuffix - 1 && name[base] == '.' &&
         all_hex(name, base + 1, kHexUnique) && name.compare(base + 1 + kHexUnique, std::string::npos, kTempSuffix) == 0;
}

bool save_index(const std::string& dir, const WindowIndex& index, IndexError* error, uint64_t dir_limit) {
  OwnedFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    *error = errno_error(IndexError::Code::kDirectory, "cannot open the index directory");
    return false;
  }
  const std::string name = index_file_name(index.identity);
  std::string temp;
  OwnedFd out;
  // A name can still be taken by a file left from an earlier process with the same id; O_EXCL then
  // fails with EEXIST and the next counter value is tried. Any other error would only repeat, so
  // it ends the loop.
  for (int attempt = 0; attempt < 4 && !out.valid(); ++attempt) {
    temp = temp_name(name);
    out = OwnedFd(openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) {
    *error = errno_error(IndexError::Code::kDirectory, "cannot create a file in the index directory");
    return false;
  }
  const int fd = out.get();
  // The result of close is checked too, since some file systems report a failed write only there,
  // and the rename must not publish such a file.
  if (!write_index(index, [fd](const char* data, size_t size) { return write_all(fd, data, size); }) || !out.close()) {
    *error = errno_error(IndexError::Code::kWrite, "cannot write the index");
    unlinkat(dir_fd.get(), temp.c_str(), 0);
    return false;
  }
  // The rename replaces an older index in one step; a reader that already has the old file open
  // goes on reading the old one.
  if (renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    *error = errno_error(IndexError::Code::kWrite, "cannot put the index in place");
    unlinkat(dir_fd.get(), temp.c_str(), 0);
    return false;
  }
  return trim_index_dir(dir, dir_limit, error);
}

std::optional<WindowIndex> load_index(const std::string& dir, const FileIdentity& identity, IndexError* error) {
  using Code = IndexError::Code;
  const std::string path = dir + "/" + index_file_name(identity);
  // With O_NOFOLLOW a symbolic link under this name fails to open and is reported as kUnreadable.
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno == ENOENT ? IndexError::of(Code::kMissing, "no index for this file")
                             : errno_error(Code::kUnreadable, "cannot open the index");
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = IndexError::of(Code::kUnreadable, "the index is not a regular file");
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Checked before the buffer is made, so the memory taken is bounded by the data file's size and
  // not by what lies in the directory.
  if (size > identity.size + kIndexFixedSlack) {
    *error = IndexError::of(Code::kTooLarge, "the index is larger than any of this file");
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd.get(), &bytes[done], bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; what was read goes on to decode_index(), which
    // refuses it if it is incomplete.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);  // a file cut while read is a cut index
  return decode_index(std::move(bytes), identity, error);
}

bool trim_index_dir(const std::string& dir, uint64_t limit, IndexError* error) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    *error = errno_error(IndexError::Code::kDirectory, "cannot read the index directory");
    return false;
  }
  struct Entry {
    std::string name;
    int64_t mtime_ns;
    uint64_t size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  // This descriptor belongs to `listing`, so closedir() must wait until the last unlinkat().
  const int dir_fd = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat st;
    // A file that vanished since it was listed fails fstatat() and is passed over, not treated as
    // an error.
    if (!is_index_file_name(name) || fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    entries.push_back({name, nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size)});
    total += static_cast<uint64_t>(st.st_size);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.mtime_ns < b.mtime_ns; });
  // With a limit of 100 and sizes 60, 50 and 30 from the oldest, removing the 60 leaves 80 and the
  // loop stops. A single index larger than the limit is removed as well.
  for (size_t i = 0; i < entries.size() && total > limit; ++i) {
    // Another process may have removed or replaced it meanwhile: either way it is gone from the total.
    unlinkat(dir_fd, entries[i].name.c_str(), 0);
    total -= entries[i].size;
  }
  closedir(listing);
  return true;
}

bool span_matches(int fd, const WindowIndex& index, size_t k) {
  if (k >= index.checkpoints.size()) return false;
  const Checkpoint& point = index.checkpoints[k];
  std::vector<unsigned char> buffer(kGzInputSize);
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  for (uint64_t at = point.span_begin; at < point.span_end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), point.span_end - at));
    // pread() leaves the descriptor's own position alone, so a reader sharing `fd` is not
    // disturbed.
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // The file ends before the span does, or cannot be read: no match either way.
    if (n <= 0) return false;
    crc = crc32_of(crc, buffer.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return crc == point.span_crc;
}

}  // namespace disc
