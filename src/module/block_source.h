// The module's logic: one instance is one module lifetime.  The exported
// functions drive a single static instance; tests make fresh ones.
#ifndef DISC_BLOCK_SOURCE_H
#define DISC_BLOCK_SOURCE_H

#include <cstdio>
#include <memory>
#include <string>

#include "ahead/entries_ahead.h"
#include "budget/thread_budget.h"
#include "ahead/read_ahead.h"
#include "formats/formats.h"
#include "io/list_reader.h"
#include "io/reader.h"
#include "io/streams.h"

namespace disc {

constexpr int kBlockBufferSize = 65536;  // the one block buffer, in bytes
constexpr int kTraceBit = 0x80;          // bit of the debug word: trace on

// What became of one list entry, told when the entry is finished.
struct EntryReport {
  enum Outcome {
    kRead,        // read to its end
    kNotPresent,  // the file cannot be opened
    kEmpty,       // the file has no bytes
    kReadError,   // a read failed; `reason` tells why
    kSkipped,     // not read at all; `reason` tells why
  };
  int number = 0;          // its place in the list, from 1
  const char* name = "";   // as the list gives it; "" when the entry cannot be read
  int is_compressed = -1;  // the gzip test's verdict; -1 when not tested
                           // (1 also for another format decoded)
  const char* format = "";     // the format decoded besides gzip ("zstd", ...), or ""
  const char* not_asked = "";  // the format the name marks that DISC_FORMATS did not ask for, or ""
  Outcome outcome = kRead;
  const char* reason = ""; // for kReadError and kSkipped
  long long blocks = 0;    // whole blocks delivered
  long long bytes = 0;     // the bytes of those blocks
  long long dropped = 0;   // bytes of the final short read, not delivered
  IndexUse index;          // what a window index did for it (DISC_INDEX)
};

// Told of each entry as it is finished, in list order, on the thread that
// calls get_block, right after the entry's last message.  The report and
// its texts are valid during the call only.
class EntryObserver {
 public:
  virtual void entry_finished(const EntryReport& report) = 0;

 protected:
  ~EntryObserver() = default;
};

class BlockSource {
 public:
  // `list_path`: the list file, opened on the first get_block call.
  // `out`, `err`: where messages go; null means the process's standard
  // output (error) as it stands at each message.
  // `debug_level`: the address of the pointer to the debug word; both are
  // read afresh at every trace point.
  // `gzip_reader`: the decoder for gzip files.
  BlockSource(const char* list_path, FILE* out, FILE* err, int* const* debug_level,
              GzipReader gzip_reader = kDefaultGzipReader);
  BlockSource(const BlockSource&) = delete;
  BlockSource& operator=(const BlockSource&) = delete;

  // The next whole block, or null once the list is finished (or could not
  // be opened: see list_missing).  Stores 1 in *new_file for each entry
  // started.
  char* get_block(int* new_file);

  // 1 when `name` marks a gzip file, else 0 (traced).
  int isgzip(const char* name);

  // True once the set-up failed to open the list; the exported layer ends
  // the process then.
  bool list_missing() const { return list_missing_; }

  // Entries are read ahead by a worker thread (decided at set-up).
  bool reads_ahead() const { return threads_ > 0; }
  // Threads that decode a large gzip member: 0 or 1 for none besides the
  // reading thread (decided at set-up).
  int decode_threads() const { return threads_; }

  // The current entry's block size: how many bytes a returned block holds.
  int blocksize() const { return entry_.blocksize; }

  // Tells `observer` of every entry finished from now on; null: nobody.
  // It must outlive its use here.
  void set_entry_observer(EntryObserver* observer) { observer_ = observer; }

 private:
  bool trace_on() const { return (**debug_level_ & kTraceBit) != 0; }
  FILE* out() const { return out_ ? out_ : stdout; }
  FILE* err() const { return err_ ? err_ : stderr; }

  bool set_up();
  void choose_threads();
  void choose_formats();
  void choose_index();
  void start_entry(int* new_file);
  void reject_entry();
  void read_block();
  size_t read_ahead_block();
  void finish_entry();
  void tell_finished(EntryReport::Outcome outcome, const char* reason, const char* name, int is_compressed);

  const char* list_path_;     // where the list file is
  FILE* out_;                 // messages and trace; null: stdout
  FILE* err_;                 // the failed attribute query; null: stderr
  int* const* debug_level_;   // address of the host's debug-word pointer
  GzipReader gzip_reader_;    // which decoder reads gzip files

  bool first_ = true;         // set-up not yet started
  bool list_missing_ = false; // set-up could not open the list
  bool released_ = false;     // the readers' kept memory given back, at the list's end
  StdioStream df_;            // the list file
  int to_read_ = 0;           // entries the list announces
  int fctr_ = 0;              // entries finished so far
  int ret_ = 0;               // > 0 while a data file is open; else why not
  short is_compressed_ = 0;   // current entry is read through zlib, or format_'s decoder
  FormatSet formats_ = 0;     // DISC_FORMATS: the formats decoded besides gzip
  std::string index_dir_;     // DISC_INDEX: where gzip files' window indexes are kept (empty: none)
  Format format_ = Format::kNone;     // the current entry's, when it is decoded
  Format not_asked_ = Format::kNone;  // the format its name marks, when not asked for
  ListEntry entry_;           // current entry: file name and block size
  EntryObserver* observer_ = nullptr;  // told of each entry finished
  long long entry_blocks_ = 0;         // blocks delivered from the current entry
  const char* read_error_ = nullptr;   // reason of the current entry's read error
  PlainFile fp_;              // current entry's plain stream, until accepted
  ThreadBudget budget_;       // what threads may cost (before reader_ goes, which tells it)
  std::unique_ptr<Reader> reader_;  // ... then what reads its data, plain or gzip
  int threads_ = 0;           // DISC_THREADS: 0 reading in the host's thread, 1 in the
                              // worker, more: large gzip members on as many threads
  bool ahead_ = false;        // the current entry (gzip) is read ahead into chunks
  bool caching_ = false;      // ... (plain) is read ahead into the page cache
  Chunk chunk_;               // the chunk that blocks are cut from
  size_t chunk_at_ = 0;       // ... up to here
  ReadAhead read_ahead_;      // the worker and its ring (before reader_ goes)
  EntriesAhead entries_ahead_;  // compressed entries decoded ahead of the host
  alignas(64) char block_[kBlockBufferSize];  // the block buffer
  alignas(64) char plain_buffer_[kPlainBufferSize];  // lent to fp_
};

}  // namespace disc

#endif
