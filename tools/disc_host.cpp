// disc-host: drives the block-source module as a sort host does, to try a
// list before the real job, see how fast its files read, pull the
// delivered stream out for checking, report what each entry gave (in its
// exit status too, for batch systems), and split a list for a batch farm.
// By default it runs the module's logic built into itself, which tells it
// what became of each entry; --module loads a module instead.  Its own
// output goes to standard error; standard output is the module's.
#include <dlfcn.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disc.h"
#include "entry_table.h"
#include "formats/formats.h"
#include "list_parts.h"
#include "module/block_source.h"
#include "progress.h"

int* debug_level;  // the module reads the host's debug word through this

namespace {

int debug_word = 0;

constexpr char kUsage[] =
    "usage: disc-host [options]\n"
    "       disc-host [-C DIR] --split N PARTS\n"
    "Reads the list \"disc.info\" through the block-source module, as a sort host does,\n"
    "and reports what was delivered.  The module's messages go to standard output,\n"
    "this program's to standard error.\n"
    "\n"
    "  -m, --module PATH      load the module PATH (the installed one is LIBDIR/disc/libdisc.so)\n"
    "                         rather than run the module's logic built into this program;\n"
    "                         a loaded module does not tell what became of each entry\n"
    "  -C, --directory DIR    run in DIR, where \"disc.info\" is (default: here)\n"
    "  -t, --trace            turn the module's trace on (bit 7 of the debug word)\n"
    "  -d, --debug WORD       set the whole debug word (decimal, 0x hex or 0 octal)\n"
    "  -b, --block-size N     bytes per block; refused unless every entry read has that\n"
    "                         block size (by default each entry's own, from the list)\n"
    "  -o, --output FILE      write every delivered block to FILE (the stream a sort\n"
    "                         host sees), each at its entry's block size; with --module\n"
    "                         only when all entries have one block size\n"
    "  -n, --max-blocks N     stop after N blocks\n"
    "  -p, --progress SECONDS a progress line every SECONDS (for job logs); without it,\n"
    "                         progress is shown only while standard error is a terminal\n"
    "  -z, --isgzip NAME      print whether the module reads NAME as gzip (1) or not (0);\n"
    "                         may be given several times, and then no list is read\n"
    "  -k, --kind NAME        print what NAME would be read as: plain, gzip, zstd, xz, bzip2\n"
    "                         or lz4, or plain (zstd not asked for) and the like; as -z\n"
    "  -F, --formats LIST     decode these formats besides gzip (sets DISC_FORMATS): zstd,\n"
    "                         xz, bzip2, lz4, separated by commas, or all\n"
    "  -e, --entries          after the run, a table with one row per entry: number, name,\n"
    "                         its kind (as -k), what happened, blocks, bytes, and the bytes\n"
    "                         dropped at its end (not with --module)\n"
    "  -s, --split N PARTS    write the list split into N lists, PARTS/1/disc.info to\n"
    "                         PARTS/N/disc.info: runs of consecutive entries balanced by\n"
    "                         bytes on disc, names made absolute, parts without entries\n"
    "                         last, and PARTS/parts.tsv: each part's first and last entry,\n"
    "                         entries and bytes; PARTS must be empty or new (it is made\n"
    "                         with its parents); no blocks are read (only -C may go with it)\n"
    "  -V, --version          print the version\n"
    "  -h, --help             show this text\n"
    "\n"
    "Environment: DISC_THREADS, read by the module (built in or loaded): 0 reads in the\n"
    "caller's thread, 1 in one reading thread, 2 to 64 also decode gzip on that many\n"
    "threads where it pays (from 3); unset, the CPUs the process may use, at most 8\n"
    "(one CPU: no reading thread).\n"
    "\n"
    "Progress: the share of the list's bytes on disc done, the entry being read, the\n"
    "rate and the time left.  At the end a summary: one line for each entry that failed\n"
    "(its place in the list and what happened), the entries read, not present, empty,\n"
    "with read errors and skipped of the list's count, then blocks, bytes, seconds, MB/s.\n"
    "Relative paths (PATH, FILE, PARTS) are taken in DIR when -C is given.\n"
    "Exit status: 0 when every entry was read to its end (an empty one counts as read,\n"
    "and a stop at --max-blocks is no failure), or the list was split;\n"
    "3 when an entry was not present, had a read error or was skipped (never with\n"
    "--module: a loaded module cannot tell); 1 when the list cannot be read, the module\n"
    "cannot be loaded or the output cannot be written; 2 when an option or its value is\n"
    "bad, a block size contradicts the list, or --split refuses the list or PARTS.\n";

constexpr int kFailed = 1;       // the list cannot be read, or another failure
constexpr int kUsageError = 2;   // a bad option or value; one that contradicts the list
constexpr int kEntryFailed = 3;  // an entry not present, unreadable, damaged or skipped

[[noreturn]] void fail(int status, const std::string& message) {
  std::fprintf(stderr, "disc-host: %s\n", message.c_str());
  std::exit(status);
}

// A whole-token integer by the rules of C's "%i", or false.
bool parse_int(const char* text, long long min, long long max, long long* out) {
  if (!*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 0);
  if (errno || *end || end == text || value < min || value > max) return false;
  *out = value;
  return true;
}

struct Options {
  std::string module;            // empty: the module's logic built in
  std::string directory;
  std::string output;
  int block_size = 0;            // 0: each entry's own
  long long max_blocks = -1;     // -1: no limit
  double progress_seconds = 0;   // > 0: a progress line every so many seconds
  std::vector<std::string> gzip_names;
  std::vector<std::string> kind_names;  // -k
  bool entries = false;          // the per-entry table
  int split_parts = 0;           // > 0: split the list into so many parts ...
  std::string split_dir;         // ... in this directory
  std::vector<std::string> run_options;  // options given that only a run uses
};

Options parse_options(int argc, char** argv) {
  static const option longs[] = {
      {"module", required_argument, nullptr, 'm'},     {"directory", required_argument, nullptr, 'C'},
      {"trace", no_argument, nullptr, 't'},            {"debug", required_argument, nullptr, 'd'},
      {"block-size", required_argument, nullptr, 'b'}, {"output", required_argument, nullptr, 'o'},
      {"max-blocks", required_argument, nullptr, 'n'}, {"progress", required_argument, nullptr, 'p'},
      {"isgzip", required_argument, nullptr, 'z'},     {"entries", no_argument, nullptr, 'e'},
      {"split", required_argument, nullptr, 's'},      {"kind", required_argument, nullptr, 'k'},
      {"formats", required_argument, nullptr, 'F'},    {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0},
  };
  Options options;
  long long value = 0;
  char* end = nullptr;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":m:C:td:b:o:n:p:z:es:k:F:Vh", longs, nullptr)) != -1) {
    if (std::strchr("mtdbonpzekF", c))  // the options of a run, by their long names
      for (const option* o = longs; o->name; ++o)
        if (o->val == c) options.run_options.push_back(std::string("--") + o->name);
    switch (c) {
      case 'm': options.module = optarg; break;
      case 'C': options.directory = optarg; break;
      case 't': debug_word |= 0x80; break;
      case 'd':
        if (!parse_int(optarg, INT_MIN, UINT_MAX, &value)) fail(kUsageError, std::string("bad debug word: ") + optarg);
        debug_word = static_cast<int>(value);
        break;
      case 'b':
        if (!parse_int(optarg, 1, 65536, &value))
          fail(kUsageError, std::string("bad block size (1 to 65536): ") + optarg);
        options.block_size = static_cast<int>(value);
        break;
      case 'o': options.output = optarg; break;
      case 'n':
        if (!parse_int(optarg, 0, LLONG_MAX, &value)) fail(kUsageError, std::string("bad block count: ") + optarg);
        options.max_blocks = value;
        break;
      case 'p':
        options.progress_seconds = std::strtod(optarg, &end);
        if (end == optarg || *end || !(options.progress_seconds > 0 && options.progress_seconds <= 1e6))
          fail(kUsageError, std::string("bad number of seconds for --progress (above 0): ") + optarg);
        break;
      case 'z': options.gzip_names.push_back(optarg); break;
      case 'e': options.entries = true; break;
      case 'k': options.kind_names.push_back(optarg); break;
      case 'F': setenv("DISC_FORMATS", optarg, 1); break;  // read by the module at its set-up
      case 's':
        if (!parse_int(optarg, 1, INT_MAX, &value))
          fail(kUsageError, std::string("bad number of parts (1 or more): ") + optarg);
        options.split_parts = static_cast<int>(value);
        break;
      case 'V': std::printf("disc-host %s\n", DISC_VERSION); std::exit(0);
      case 'h': std::fputs(kUsage, stdout); std::exit(0);
      case ':': fail(kUsageError, std::string("option ") + argv[optind - 1] + " needs a value (see --help)");
      default: fail(kUsageError, std::string("unknown option ") + argv[optind - 1] + " (see --help)");
    }
  }
  if (options.split_parts) {
    if (optind == argc) fail(kUsageError, "--split needs the directory for the parts: --split N PARTS");
    options.split_dir = argv[optind++];
    if (!options.run_options.empty())
      fail(kUsageError, "--split writes the parts and reads no blocks: it cannot go with " + options.run_options[0]);
  }
  if (optind < argc) fail(kUsageError, std::string("unexpected argument ") + argv[optind] + " (see --help)");
  if (options.entries && !options.module.empty())
    fail(kUsageError,
         "--entries needs the module's logic built into disc-host, which tells what became of each entry: "
         "it cannot go with --module");
  return options;
}

std::string working_directory() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) fail(kFailed, std::string("cannot tell the working directory: ") + std::strerror(errno));
  return cwd;
}

// The one block size of the entries that the module reads, or 0 when they
// differ or there are none.  The listing follows the module's own rules,
// so it passes over the entries that the module skips (a name too long, a
// block size out of range).
int one_block_size(const disc_host::Listing& listing) {
  int size = 0;
  for (const disc_host::ListedEntry& entry : listing.entries) {
    if (entry.skipped()) continue;
    if (size && entry.blocksize != size) return 0;
    size = entry.blocksize;
  }
  return size;
}

// -b: refused unless every entry that the module reads has that block size.
void check_block_size(int block_size, const disc_host::Listing& listing) {
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const disc_host::ListedEntry& entry = listing.entries[i];
    if (!entry.skipped() && entry.blocksize != block_size)
      fail(kUsageError, "--block-size " + std::to_string(block_size) + " contradicts disc.info: entry " +
                            std::to_string(i + 1) + " (" + entry.name + ") has blocks of " +
                            std::to_string(entry.blocksize) + " bytes");
  }
}

// --split: the list in the working directory, in parts.  Its failures are
// refusals, with exit status 2.
int split_list(const Options& options) {
  disc_host::Listing listing;
  if (const disc_host::Error failed = disc_host::read_listing("disc.info", &listing)) fail(kUsageError, failed.what);
  const std::string cwd = working_directory();
  std::vector<disc_host::Part> parts;
  if (const disc_host::Error failed =
          disc_host::write_parts(listing, options.split_parts, options.split_dir, cwd, &parts))
    fail(kUsageError, failed.what);
  for (size_t i = 0; i < parts.size(); ++i) {
    const disc_host::Part& part = parts[i];
    std::fprintf(stderr, "disc-host: %s/%zu/disc.info: ", options.split_dir.c_str(), i + 1);
    if (part.entries)
      std::fprintf(stderr, "entries %zu to %zu, %lld bytes\n", part.first + 1, part.first + part.entries, part.bytes);
    else
      std::fprintf(stderr, "no entries\n");
  }
  return 0;
}

// The module's logic built in, in place of a loaded module.  It lives
// until the process ends, as the module's does.
disc::BlockSource* built_in = nullptr;

char* built_in_get_block(long /*unused*/, int* new_file) {
  char* block = built_in->get_block(new_file);
  if (!block && built_in->list_missing()) std::exit(kFailed);  // as the module does
  return block;
}

int built_in_isgzip(const char* name) { return built_in->isgzip(name); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a run delivered.
struct Tally {
  long long signals = 0;  // calls that set the new-file flag
  long long blocks = 0;
  long long bytes = 0;    // when the block sizes are known
  bool ended = false;     // the list was read to its end, not stopped at --max-blocks
};

// Writes a progress line: on a line of its own, or over the last one and
// within one row of a terminal `columns` wide (0: not known).
void show_progress(std::string line, bool own_line, unsigned columns) {
  std::fflush(stdout);  // the module's messages so far first
  if (own_line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  if (columns > 1 && line.size() >= columns) line.resize(columns - 1);
  std::fprintf(stderr, "\033[K%s\r", line.c_str());
}

// The summary at the end of a run: with the logic built in, the failed
// entries, one line each, and the outcomes counted; with a loaded module,
// the new-file signals; then the blocks, bytes and rate.
void print_summary(const std::string& list, const disc_host::Listing& listing, bool count_read,
                   const disc_host::EntryTable& table, const Tally& tally, bool sizes_known, double s) {
  const char* stopped = tally.ended ? "" : " (stopped at --max-blocks)";
  const long long count = std::max(listing.count, 0);
  if (!count_read) {
    std::fprintf(stderr, "disc-host: %s: the number of entries cannot be read\n", list.c_str());
  } else if (built_in) {
    table.print_failures(stderr);
    const long long unfinished = count - static_cast<long long>(table.size());
    std::fprintf(stderr, "disc-host: %s: %lld entries: %s", list.c_str(), count, table.counts().c_str());
    if (unfinished > 0) std::fprintf(stderr, ", %lld not reached%s", unfinished, stopped);
    std::fputc('\n', stderr);
  } else {
    std::fprintf(stderr, "disc-host: %s: %lld entries, %lld new-file signals (a loaded module does not tell what "
                         "became of each entry)\n", list.c_str(), count, tally.signals);
  }
  if (sizes_known)
    std::fprintf(stderr, "disc-host: %lld blocks, %lld bytes, %.2f s, %.1f MB/s%s\n", tally.blocks, tally.bytes, s,
                 s > 0 ? tally.bytes / s / 1e6 : 0.0, stopped);
  else
    std::fprintf(stderr, "disc-host: %lld blocks, bytes unknown, %.2f s, %.0f blocks/s%s\n", tally.blocks, s,
                 s > 0 ? tally.blocks / s : 0.0, stopped);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  debug_level = &debug_word;
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
    fail(kFailed, "cannot enter " + options.directory + ": " + std::strerror(errno));
  if (options.split_parts) return split_list(options);

  decltype(&get_block) next_block = built_in_get_block;
  decltype(&isgzip) is_gzip = built_in_isgzip;
  disc_host::EntryTable table;
  if (options.module.empty()) {
    built_in = new disc::BlockSource("disc.info", nullptr, nullptr, &debug_level);
    built_in->set_entry_observer(&table);
  } else {
    void* module = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) fail(kFailed, std::string("cannot load the module: ") + dlerror());
    *reinterpret_cast<void**>(&next_block) = dlsym(module, "get_block");
    *reinterpret_cast<void**>(&is_gzip) = dlsym(module, "isgzip");
    if (!next_block || !is_gzip)
      fail(kFailed, options.module + " has no get_block or isgzip: not the block-source module");
  }

  if (!options.kind_names.empty()) {  // by the module's rules, built in
    disc::FormatSet asked = 0;
    if (const char* setting = std::getenv("DISC_FORMATS")) disc::parse_formats(setting, &asked);
    for (const std::string& name : options.kind_names) {
      disc::Format not_asked = disc::Format::kNone;
      const disc::Format format = disc::format_decoded(name.c_str(), asked, &not_asked);
      std::fprintf(stderr, "kind %s: %s\n", name.c_str(),
                   disc_host::kind_text(disc::marks_gzip(name.c_str()) || format != disc::Format::kNone,
                                        disc::format_name(format), disc::format_name(not_asked))
                       .c_str());
    }
    if (options.gzip_names.empty()) return 0;
  }

  if (!options.gzip_names.empty()) {
    for (const std::string& name : options.gzip_names) {
      const int result = is_gzip(name.c_str());
      std::printf("isgzip %s: %d\n", name.c_str(), result);  // after the module's trace, if any
    }
    return 0;
  }

  int new_file = 0;
  const std::string list = working_directory() + "/disc.info";
  if (FILE* file = std::fopen("disc.info", "r")) {
    std::fclose(file);
  } else {
    std::fprintf(stderr, "disc-host: no list to read: cannot open %s: %s\n", list.c_str(), std::strerror(errno));
    next_block(0, &new_file);  // the module says so too, and ends the process
    return kFailed;
  }
  // Read here by the module's rules, for the block sizes and the progress.
  disc_host::Listing listing;
  const bool count_read = !disc_host::read_listing("disc.info", &listing);
  if (options.block_size) check_block_size(options.block_size, listing);

  // A loaded module does not tell which entry a block is of, so its blocks
  // have a size only when all entries have the same.
  const int module_block_size = options.block_size ? options.block_size : one_block_size(listing);
  const bool sizes_known = built_in || module_block_size || listing.entries.empty();
  if (!sizes_known)
    std::fprintf(stderr, "disc-host: the entries of disc.info differ in block size, which a loaded module does "
                         "not tell: counting blocks only (without --module, each entry's bytes are counted)\n");
  FILE* output = nullptr;
  if (!options.output.empty()) {
    if (!sizes_known)
      fail(kUsageError, "--output with --module needs one block size for the whole list (without --module, each "
                        "entry's blocks are written at its own size)");
    output = std::fopen(options.output.c_str(), "wb");
    if (!output) fail(kFailed, "cannot write " + options.output + ": " + std::strerror(errno));
  }

  // Progress: a line every --progress seconds, else a few times a second
  // while standard error is a terminal, written over itself.
  const bool progress_lines = options.progress_seconds > 0;
  const double progress_every = progress_lines ? options.progress_seconds : isatty(2) ? 0.25 : 0;
  std::unique_ptr<disc_host::Progress> progress;
  if (progress_every > 0) progress.reset(new disc_host::Progress(listing.entries));
  const auto start = std::chrono::steady_clock::now();
  double last_shown = -progress_every;  // the first line at the first look
  winsize terminal{};
  if (progress && !progress_lines) ioctl(2, TIOCGWINSZ, &terminal);

  Tally tally;
  while (options.max_blocks < 0 || tally.blocks < options.max_blocks) {
    const char* block = next_block(0, &new_file);
    if (new_file) {
      ++tally.signals;
      new_file = 0;
    }
    if (!block) {
      tally.ended = true;
      break;
    }
    ++tally.blocks;
    const int size = built_in ? built_in->blocksize() : module_block_size;
    tally.bytes += size;
    if (output && std::fwrite(block, 1, static_cast<size_t>(size), output) != static_cast<size_t>(size))
      fail(kFailed, "cannot write " + options.output + ": " + std::strerror(errno));
    if (progress && (tally.blocks & 63) == 0) {
      const double now = seconds_since(start);
      if (now - last_shown >= progress_every) {
        last_shown = now;
        // The entry being read follows those finished; a loaded module
        // does not tell which it is.
        const size_t current = built_in ? table.size() : SIZE_MAX;
        show_progress(sizes_known ? progress->line(current, tally.bytes - table.bytes(), tally.bytes, now)
                                  : "disc-host: " + std::to_string(tally.blocks) + " blocks",
                      progress_lines, terminal.ws_col);
      }
    }
  }
  if (output && std::fclose(output) != 0) fail(kFailed, "cannot write " + options.output + ": " + std::strerror(errno));
  std::fflush(stdout);
  if (progress && !progress_lines) std::fputs("\033[K", stderr);

  if (options.entries) {
    table.print(stderr);
    if (!tally.ended)
      std::fprintf(stderr, "entries from %zu on: not finished (stopped at --max-blocks)\n", table.size() + 1);
  }
  print_summary(list, listing, count_read, table, tally, sizes_known, seconds_since(start));
  if (!count_read) return kFailed;
  return built_in && table.any_failed() ? kEntryFailed : 0;
}
