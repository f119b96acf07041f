#include "module/block_source.h"

#include "base/cpu_count.h"
#include "base/tuning.h"
#include "gzip/open_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace disc {
namespace {

constexpr char kTryNext[] = "            Trying for the next file in the list\n";

}  // namespace

PlainFile::PlainFile(const char* name, char* buffer, size_t capacity)
    : fd_(::open(name, O_RDONLY)), buffer_(buffer), capacity_(capacity) {}

void PlainFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  begin_ = end_ = 0;
  error_ = 0;
  offset_ = 0;
  progress_ = nullptr;
}

size_t PlainFile::read_refilling(char* out, size_t n) {
  size_t got = end_ - begin_;
  std::memcpy(out, buffer_ + begin_, got);
  begin_ = end_ = 0;
  while (got < n) {
    if (progress_ && !progress_->reached(offset_, &error_)) break;
    // A read as large as the buffer goes straight to the caller.
    const bool direct = n - got >= capacity_;
    const ssize_t filled = direct ? ::read(fd_, out + got, n - got) : ::read(fd_, buffer_, capacity_);
    if (filled < 0 && errno == EINTR) continue;
    if (filled < 0) error_ = errno;
    if (filled <= 0) break;
    offset_ += filled;
    if (direct) {
      got += static_cast<size_t>(filled);
      continue;
    }
    end_ = static_cast<size_t>(filled);
    begin_ = std::min(end_, n - got);
    std::memcpy(out + got, buffer_, begin_);
    got += begin_;
  }
  return got;
}

BlockSource::BlockSource(const char* list_path, FILE* out, FILE* err, int* const* debug_level,
                         GzipReader gzip_reader)
    : list_path_(list_path), out_(out), err_(err), debug_level_(debug_level), gzip_reader_(gzip_reader) {
  budget_.watch_host(read_ahead_.pace());
}

int BlockSource::isgzip(const char* name) {
  if (trace_on()) std::fprintf(out(), "get_block : Entered subrutine \"isgzip\"\n");
  if (trace_on()) std::fprintf(out(), "get_block : ext malloced ok\n");
  const char* ext = std::strrchr(name, '.');
  if (!ext) {
    if (trace_on()) std::fprintf(out(), "get_block : returning 0\n");
    return 0;
  }
  if (trace_on()) std::fprintf(out(), "get_block : ext is : %s\n", ext);
  const int result = marks_gzip(name);
  if (trace_on()) std::fprintf(out(), "get_block : returning : %i\n", result);
  return result;
}

bool BlockSource::set_up() {
  if (trace_on()) std::fprintf(out(), "get_block : About to open \"disc.info\" ...\n");
  first_ = false;
  df_ = StdioStream(std::fopen(list_path_, "r"));
  if (!df_) {
    std::fprintf(out(), "get_block : Failed to open \"disc.info\"\a\a\a\n");
    std::fprintf(out(), "          : EXIT PROGRAM\a\n");
    list_missing_ = true;
    return false;
  }
  if (trace_on()) std::fprintf(out(), "get_block : \"disc.info\" opened ok\n");
  if (!read_list_count(df_.get(), &to_read_)) {
    to_read_ = 0;
    std::fprintf(out(), "get_block : Cannot read the number of files from \"disc.info\"\a\n");
  }
  if (trace_on()) std::fprintf(out(), "get_block : \"disc.info\" Files to read = %i\n", to_read_);
  choose_threads();
  choose_formats();
  choose_index();
  if (to_read_ > 1) entries_ahead_.set_up(fileno(df_.get()), threads_, gzip_reader_, formats_, &budget_);
  return true;  // the block buffer is part of the instance
}

// DISC_THREADS: 0 reads in the host's thread; 1 in a worker of the
// module's own; N from 2 to kMaxThreads also decodes a large gzip member
// on up to N threads, as the thread budget allows.  Unset, it is the
// number of CPUs the process can use (its affinity mask and its cgroup's
// CPU quota), at most kDefaultThreads.  A process that can use one CPU
// only reads in the host's thread whatever the setting but 0: a worker
// would only take turns with the host on it.
void BlockSource::choose_threads() {
  const int cpu_count = usable_cpus();
  budget_.set_usable_cpus(cpu_count);
  const char* setting = std::getenv("DISC_THREADS");
  threads_ = std::min(cpu_count, kDefaultThreads);
  if (setting) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(setting, &end, 10);
    const bool number = *setting >= '0' && *setting <= '9' && *end == '\0' && errno == 0;
    if (number && value <= kMaxThreads) threads_ = static_cast<int>(value);
    else
      std::fprintf(err(), "get_block : DISC_THREADS must be a number from 0 to %d, not \"%s\": reading with the default\n",
                   kMaxThreads, setting);
  }
  if (cpu_count < 2) threads_ = 0;
}

// DISC_FORMATS: the formats besides gzip that are decoded, by name; unset
// or empty, none.
void BlockSource::choose_formats() {
  const char* setting = std::getenv("DISC_FORMATS");
  if (!setting || !*setting) return;
  if (parse_formats(setting, &formats_)) return;
  char built[64], decoded[64];
  format_list(formats_built(), built, sizeof built);
  format_list(formats_, decoded, sizeof decoded);
  std::fprintf(err(), "get_block : DISC_FORMATS must be \"all\" or a comma-separated list of %s, not \"%s\": decoding %s\n",
               built, setting, decoded);
}

// DISC_INDEX: a directory where a gzip file read whole leaves its window
// index, and where a later read finds it; unset or empty, none is kept.
void BlockSource::choose_index() {
  const char* setting = std::getenv("DISC_INDEX");
  if (!setting || !*setting) return;
  struct stat st;
  if (stat(setting, &st) == 0 && S_ISDIR(st.st_mode) && access(setting, R_OK | W_OK | X_OK) == 0) {
    index_dir_ = setting;
    return;
  }
  std::fprintf(err(), "get_block : DISC_INDEX must name a directory the module can write, not \"%s\": keeping no index\n",
               setting);
}

// The absolute form of an entry's name, which picks its index; empty
// when it cannot be had (the entry then keeps no index).
static std::string absolute_path(const char* name) {
  if (name[0] == '/') return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return std::string();
  return std::string(cwd) + "/" + name;
}

void BlockSource::tell_finished(EntryReport::Outcome outcome, const char* reason, const char* name,
                                int is_compressed) {
  if (!observer_) return;
  EntryReport report;
  report.number = fctr_ + 1;
  report.name = name;
  report.is_compressed = is_compressed;
  report.format = format_name(format_);
  report.not_asked = format_name(not_asked_);
  report.outcome = outcome;
  report.reason = reason;
  report.blocks = entry_blocks_;
  report.bytes = entry_blocks_ * entry_.blocksize;
  report.dropped = outcome == EntryReport::kRead || outcome == EntryReport::kReadError ? std::max(ret_, 0) : 0;
  if (reader_) report.index = reader_->index_use();
  observer_->entry_finished(report);
}

void BlockSource::reject_entry() {
  ret_ = -1;
  ++fctr_;
}

void BlockSource::start_entry(int* new_file) {
  *new_file = 1;
  entries_ahead_.host_at(fctr_);
  entry_blocks_ = 0;
  read_error_ = nullptr;
  format_ = not_asked_ = Format::kNone;
  char reason[160];  // for the observer
  switch (read_list_entry(df_.get(), &entry_)) {
    case ListEntry::kIncomplete:
      std::fprintf(out(), "get_block : Cannot read entry %i of %i from \"disc.info\"\a\n", fctr_ + 1,
                   to_read_);
      std::fprintf(out(), "          : No more files will be read\n");
      tell_finished(EntryReport::kSkipped, "cannot read it from the list; no more entries are read", "", -1);
      fctr_ = to_read_;
      return;
    case ListEntry::kNameTooLong:
      std::fprintf(out(),
                   "get_block : File name too long (over 255 characters) in entry %i of "
                   "\"disc.info\"\a\n",
                   fctr_ + 1);
      std::fputs(kTryNext, out());
      tell_finished(EntryReport::kSkipped, "name over 255 characters", entry_.fname, -1);
      reject_entry();
      return;
    case ListEntry::kRead:
      break;
  }
  if (trace_on()) {
    std::fprintf(out(), "get_block : Current input filename -> %s\n", entry_.fname);
    std::fprintf(out(), "          : Expected blocksize     -> %i\n", entry_.blocksize);
  }
  if (entry_.blocksize < 1 || entry_.blocksize > kBlockBufferSize) {
    std::fprintf(out(), "get_block : Invalid blocksize %i for %s, must be 1 to 65536\a\n", entry_.blocksize,
                 entry_.fname);
    std::fputs(kTryNext, out());
    std::snprintf(reason, sizeof reason, "block size %i, not 1 to 65536", entry_.blocksize);
    tell_finished(EntryReport::kSkipped, reason, entry_.fname, -1);
    reject_entry();
    return;
  }
  is_compressed_ = static_cast<short>(isgzip(entry_.fname));
  if (!is_compressed_) {  // another format, decoded when asked for
    format_ = format_decoded(entry_.fname, formats_, &not_asked_);
    if (format_ != Format::kNone) is_compressed_ = 1;
  }
  if (trace_on()) std::fprintf(out(), "get_block : %s is_compressed ? -> %i\n", entry_.fname, is_compressed_);

  // A name with a NUL byte in it names no file: the part before the NUL
  // would be another file.
  fp_ = entry_.name_has_nul ? PlainFile() : PlainFile(entry_.fname, plain_buffer_, sizeof plain_buffer_);
  // Out of descriptors while decoding ahead holds some: they are the
  // host's first, and the file is opened again once they are given back.
  if (!fp_ && !entry_.name_has_nul && (errno == EMFILE || errno == ENFILE) && entries_ahead_.holds_descriptors()) {
    entries_ahead_.stop();
    fp_ = PlainFile(entry_.fname, plain_buffer_, sizeof plain_buffer_);
  }
  if (!fp_) {
    std::fprintf(out(), "get_block : Disc read error, file is not present\a\n");
    std::fputs(kTryNext, out());
    tell_finished(EntryReport::kNotPresent, "", entry_.fname, is_compressed_);
    ret_ = 0;
    ++fctr_;
    return;
  }
  // The attributes of the stream just opened: the file examined is the
  // file read, even if the name is replaced meanwhile.
  struct stat st;
  if (fstat(fp_.fd(), &st) != 0) {
    const char* system_reason = std::strerror(errno);
    std::fprintf(err(), "Get_Block (disc) .... stat: %s\n", system_reason);
    std::snprintf(reason, sizeof reason, "attributes cannot be read: %s", system_reason);
    tell_finished(EntryReport::kSkipped, reason, entry_.fname, is_compressed_);
    reject_entry();
    fp_.close();
    return;
  }
  const long long size = st.st_size;
  if (trace_on()) {
    std::fprintf(out(), "get_block : Attributes for %s\n", entry_.fname);
    std::fprintf(out(),
                 "            UID                = %u\n"
                 "            GID                = %u\n"
                 "            size (bytes)       = %lld\n"
                 "            Syst BS            = %ld\n"
                 "            # Sys blks         = %lld\n"
                 "            # 16k blks         = %lld\n"
                 "            # 32k blks         = %lld\n"
                 "            compressed         = %i\n",
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), size,
                 static_cast<long>(st.st_blksize), static_cast<long long>(st.st_blocks), size / 16384,
                 size / 32768, is_compressed_);
  }
  if (size <= 0) {
    std::fprintf(out(), "\nGet_Block: File %s is empty (size=%lld bytes)\n", entry_.fname, size);
    tell_finished(EntryReport::kEmpty, "", entry_.fname, is_compressed_);
    ret_ = -1;
    fp_.close();
    ++fctr_;
    if (trace_on()) {
      std::fprintf(out(), "get_block : Closing %s", entry_.fname);
      std::fprintf(out(), "get_block : ret  = %i\n", ret_);
      std::fprintf(out(), "get_block : fctr = %i\n", fctr_);
    }
    return;
  }
  std::fprintf(out(), "\nGet_Block: Opened file -> %s for read\n", entry_.fname);
  ret_ = 1;
  const char* decoder = format_ != Format::kNone ? format_name(format_) : "gzip";
  if (is_compressed_) reader_ = entries_ahead_.take(fctr_, entry_.fname, st, fp_);
  if (!reader_ && format_ != Format::kNone) reader_ = open_format_reader(format_, fp_, threads_);
  else if (!reader_ && index_dir_.empty()) reader_ = open_reader(fp_, is_compressed_ != 0, gzip_reader_, threads_);
  else if (!reader_) {
    const std::string path = absolute_path(entry_.fname);
    reader_ = open_reader(fp_, is_compressed_ != 0, gzip_reader_, threads_, path.empty() ? path : index_dir_, path);
  }
  if (!reader_) {
    if (is_compressed_) std::fprintf(out(), "get_block : %s reader cannot open %s\a\n", decoder, entry_.fname);
    else std::fprintf(out(), "get_block : Cannot read %s: out of memory\a\n", entry_.fname);
    std::fputs(kTryNext, out());
    std::snprintf(reason, sizeof reason, "the %s reader cannot open it", decoder);
    tell_finished(EntryReport::kSkipped, is_compressed_ ? reason : "out of memory", entry_.fname, is_compressed_);
    fp_.close();
    reject_entry();
    return;
  }
  reader_->set_budget(&budget_);
  if (threads_ == 0) return;
  if (is_compressed_) ahead_ = read_ahead_.start(reader_.get());
  else caching_ = read_ahead_.start_caching(reader_.get(), static_cast<off_t>(size));
}

// The next block's bytes from the chunks read ahead.  Where the worker
// found the end of the data, this thread reads once more itself, so that
// a file that grew meanwhile reads on as it does without the worker.
size_t BlockSource::read_ahead_block() {
  const size_t want = static_cast<size_t>(entry_.blocksize);
  size_t have = 0;
  while (have < want) {
    if (chunk_at_ == chunk_.size) {
      if (chunk_.last) {
        if (!reader_->error() && !read_ahead_.fault()) have += reader_->read(block_ + have, want - have);
        if (have == want) {
          read_ahead_.resume();
          chunk_ = Chunk();
          chunk_at_ = 0;
        }
        break;
      }
      chunk_ = read_ahead_.next();
      chunk_at_ = 0;
      continue;
    }
    const size_t take = std::min(want - have, chunk_.size - chunk_at_);
    std::memcpy(block_ + have, chunk_.data + chunk_at_, take);
    have += take;
    chunk_at_ += take;
  }
  return have;
}

void BlockSource::read_block() {
  const size_t want = static_cast<size_t>(entry_.blocksize);
  const size_t got = ahead_ ? read_ahead_block() : reader_->read(block_, want);
  const char* reason = got == want ? nullptr : reader_->error();
  if (!reason && got != want && ahead_) reason = read_ahead_.fault();
  ret_ = reason && reader_->error_drops_read() ? -1 : static_cast<int>(got);
  if (trace_on()) {
    if (is_compressed_) std::fprintf(out(), "get_block : Read a compressed block with size %i bytes\n", ret_);
    else std::fprintf(out(), "get_block : Read a block with size %i bytes\n", ret_);
  }
  if (reason) {
    std::fprintf(out(), "get_block : Read error on %s: %s\a\n", entry_.fname, reason);
    std::fputs(kTryNext, out());
    read_error_ = reason;
  }
}

void BlockSource::finish_entry() {
  // Told before the reader goes: the reason of a read error lives in it.
  tell_finished(read_error_ ? EntryReport::kReadError : EntryReport::kRead, read_error_ ? read_error_ : "",
                entry_.fname, is_compressed_);
  ++fctr_;
  if (ahead_ || caching_) read_ahead_.stop();
  ahead_ = caching_ = false;
  chunk_ = Chunk();
  chunk_at_ = 0;
  reader_.reset();
  fp_.close();
  if (ret_ > 0) ret_ = 0;
}

char* BlockSource::get_block(int* new_file) {
  if (trace_on()) std::fprintf(out(), "get_block : In get_block\n");
  if (first_ && !set_up()) return nullptr;
  if (trace_on()) std::fprintf(out(), "get_block : file %i/%i\n", fctr_, to_read_);
  while (fctr_ < to_read_) {
    if (ret_ <= 0) start_entry(new_file);
    if (ret_ > 0) {
      read_block();
      if (ret_ == entry_.blocksize) {
        ++entry_blocks_;
        return block_;
      }
      finish_entry();
    }
  }
  if (!released_) {  // the list is finished: nothing more is read
    entries_ahead_.stop();
    release_reader_memory();
    released_ = true;
  }
  if (trace_on()) std::fprintf(out(), "get_block : About to return NULL\n");
  return nullptr;
}

}  // namespace disc
