// disc-host: drives the block-source module as a sort host does, to try a
// list before the real job, see how fast its files read, pull the
// delivered stream out for checking, report what each entry gave (in its
// exit status too, for batch systems), look at a list's entries without
// reading them, and split a list for a batch farm.  By default it runs the
// module's logic built into itself, which tells it what became of each
// entry; --module loads a module instead.  Its own output goes to standard
// error; standard output is the module's.
#include <dlfcn.h>
#include <getopt.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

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
#include <type_traits>
#include <vector>

#ifdef DISC_HAVE_ISAL
#if __has_include(<isa-l.h>)
#include <isa-l.h>
#endif
#endif
#ifdef DISC_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef DISC_HAVE_XZ
#include <lzma.h>
#endif
#ifdef DISC_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef DISC_HAVE_LZ4
#include <lz4.h>
#endif

#include "disc.h"
#include "entry_check.h"
#include "entry_table.h"
#include "formats/formats.h"
#include "list_parts.h"
#include "module/block_source.h"
#include "progress.h"
#include "stream_output.h"

int* debug_level;  // the module reads the host's debug word through this

namespace {

static_assert(std::is_same<disc_get_block_fn, decltype(&get_block)>::value, "disc_get_block_fn is get_block's type");
static_assert(std::is_same<disc_isgzip_fn, decltype(&isgzip)>::value, "disc_isgzip_fn is isgzip's type");

using disc_host::plural;

int debug_word = 0;

constexpr char kUsage[] =
    "usage: disc-host [options]\n"
    "       disc-host [-C DIR] --check [-F LIST] [-e]\n"
    "       disc-host [-C DIR] --split N PARTS\n"
    "Reads the list \"disc.info\" through the block-source module, as a sort host does,\n"
    "and reports what was delivered.  The module's messages go to standard output,\n"
    "this program's to standard error.\n"
    "\n"
    "  -m, --module PATH      load the module PATH (the installed one is\n"
    "                         " DISC_INSTALLED_MODULE ")\n"
    "                         rather than run the module's logic built into this program;\n"
    "                         a loaded module does not tell what became of each entry\n"
    "  -C, --directory DIR    run in DIR, where \"disc.info\" is (default: here)\n"
    "  -t, --trace            turn the module's trace on (bit 7 of the debug word)\n"
    "  -d, --debug WORD       set the whole debug word (decimal, 0x hex or 0 octal)\n"
    "  -b, --block-size N     bytes per block; refused unless every entry read has that\n"
    "                         block size (by default each entry's own, from the list)\n"
    "  -o, --output FILE      write every delivered block to FILE (the stream a sort\n"
    "                         host sees), each at its entry's block size; with --module\n"
    "                         only when all entries have one block size.  It is written\n"
    "                         as FILE.partial, renamed FILE when the run ends, so that a\n"
    "                         FILE is always a whole run's (a FILE of an earlier run is\n"
    "                         removed first); a run cut short (a signal, a failed write)\n"
    "                         leaves FILE.partial, the blocks so far, for inspection.\n"
    "                         FILE \"-\" (or /dev/stdout) is standard output, and the\n"
    "                         module's messages then go to standard error instead\n"
    "  -n, --max-blocks N     stop after N blocks\n"
    "  -p, --progress SECONDS a progress line every SECONDS (for job logs); without it,\n"
    "                         progress is shown only while standard error is a terminal\n"
    "  -z, --isgzip NAME      print whether the module reads NAME as gzip (1) or not (0);\n"
    "                         may be given several times, and then no list is read\n"
    "  -k, --kind NAME        print what NAME would be read as: plain, gzip, zstd, xz, bzip2\n"
    "                         or lz4, or plain (zstd not asked for) and the like; as -z\n"
    "  -F, --formats LIST     decode these formats besides gzip (sets DISC_FORMATS): zstd,\n"
    "                         xz, bzip2, lz4, separated by commas, or all; a format this\n"
    "                         build does not decode is refused\n"
    "  -i, --index DIR        keep a window index of each gzip file read whole in DIR,\n"
    "                         and replay from it the next time (sets DISC_INDEX)\n"
    "  -c, --check            read the list and look at each entry without reading its data\n"
    "                         (there, a regular file, readable, not empty, a good block size,\n"
    "                         a name that marks the format of its first bytes): the summary\n"
    "                         and exit status a run would give for those faults\n"
    "  -e, --entries          after the run, a table with one row per entry: number, name,\n"
    "                         its kind (as -k), what happened, blocks, bytes, and the bytes\n"
    "                         dropped at its end, and with --index which entries used or\n"
    "                         wrote an index (not with --module)\n"
    "  -s, --split N PARTS    write the list split into N lists, PARTS/1/disc.info to\n"
    "                         PARTS/N/disc.info: runs of consecutive entries balanced by\n"
    "                         bytes on disc, names made absolute, parts without entries\n"
    "                         last; beside each, part.tsv: which entries of the whole list\n"
    "                         it holds (a run there names both numbers); and PARTS/parts.tsv:\n"
    "                         each part's first and last entry, entries and bytes; PARTS\n"
    "                         must be empty or new (it is made with its parents); no blocks\n"
    "                         are read (only -C may go with it)\n"
    "  -V, --version          print the version, the gzip reader and the formats built in\n"
    "  -h, --help             show this text\n"
    "\n"
    "Environment: DISC_THREADS, read by the module (built in or loaded): 0 reads in the\n"
    "caller's thread, 1 in one reading thread, 2 to 64 also decode gzip on that many\n"
    "threads where it pays (from 3); unset, the CPUs the process may use, at most 8\n"
    "(one CPU: no reading thread).  DISC_FORMATS: as -F.  DISC_INDEX: as -i.\n"
    "\n"
    "Progress: the share of the list's bytes on disc done, the entry being read, the\n"
    "bytes delivered, the rate and the time left.  At the end a summary: one line for each\n"
    "entry that failed (its place in the list and what happened) or was delivered\n"
    "compressed (its first bytes those of a format not decoded), the entries read, not\n"
    "present, empty, with read errors and skipped of the list's count, then blocks, bytes,\n"
    "seconds, MB/s.  On SIGINT or SIGTERM the run stops at the next block and says where.\n"
    "Relative paths (PATH, FILE, PARTS) are taken in DIR when -C is given; messages give\n"
    "them resolved.\n"
    "Exit status: 0 when every entry was read to its end (an empty one counts as read,\n"
    "and a stop at --max-blocks is no failure), or the list was split;\n"
    "3 when an entry was not present, had a read error or was skipped (never with\n"
    "--module: a loaded module cannot tell); 1 when the list cannot be read, the module\n"
    "cannot be loaded or the output cannot be written; 2 when an option or its value is\n"
    "bad (an empty path, a format not built in), a block size contradicts the list, -o -\n"
    "would mix messages into the stream, or --split refuses the list or PARTS;\n"
    "130 when SIGINT and 143 when SIGTERM stopped the run (128 and the signal).\n";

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

// -F LIST: refused, naming them, when items of it are no format this build
// decodes; the module's own warning for DISC_FORMATS is for the environment.
void check_formats(const char* list) {
  disc::FormatSet asked = 0;
  if (!*list || disc::parse_formats(list, &asked)) return;
  std::string unknown, not_built;
  for (const char* item = list;; ++item) {
    const char* end = std::strchr(item, ',');
    const std::string name = end ? std::string(item, end) : std::string(item);
    disc::FormatSet one = 0;
    if (!disc::parse_formats(name.c_str(), &one)) {
      bool known = false;
      for (const disc::Format f : {disc::Format::kZstd, disc::Format::kXz, disc::Format::kBzip2, disc::Format::kLz4})
        known = known || name == disc::format_name(f);
      std::string& into = known ? not_built : unknown;
      into += (into.empty() ? "" : ", ") + (name.empty() ? std::string("\"\" (an empty item)") : name);
    }
    if (!end) break;
    item = end;
  }
  char built[64];
  disc::format_list(disc::formats_built(), built, sizeof built);
  std::string message = std::string("--formats ") + list + ": ";
  if (!unknown.empty()) message += "no such format: " + unknown;
  if (!not_built.empty()) message += (unknown.empty() ? "" : "; ") + ("not built into this disc-host: " + not_built);
  fail(kUsageError, message + " (it decodes " + built + ", or all)");
}

// The gzip reader and the formats built in, with their libraries' versions.
void print_version() {
  std::printf("disc-host %s\n", DISC_VERSION_STRING);
#ifdef DISC_HAVE_ISAL
#ifdef ISAL_MAJOR_VERSION
  std::printf("gzip reader: ISA-L %d.%d.%d, with zlib %s for damaged members\n", ISAL_MAJOR_VERSION,
              ISAL_MINOR_VERSION, ISAL_PATCH_VERSION, zlibVersion());
#else
  std::printf("gzip reader: ISA-L, with zlib %s for damaged members\n", zlibVersion());
#endif
#else
  std::printf("gzip reader: zlib %s\n", zlibVersion());
#endif
  std::string formats;
  auto add = [&formats](const char* name, const std::string& version) {
    formats += (formats.empty() ? "" : ", ") + std::string(name) + " " + version;
  };
#ifdef DISC_HAVE_ZSTD
  add("zstd", ZSTD_versionString());
#endif
#ifdef DISC_HAVE_XZ
  add("xz", lzma_version_string());
#endif
#ifdef DISC_HAVE_BZIP2
  const std::string bzip2 = BZ2_bzlibVersion();  // "1.0.8, 13-Jul-2019"
  add("bzip2", bzip2.substr(0, bzip2.find(',')));
#endif
#ifdef DISC_HAVE_LZ4
  add("lz4", LZ4_versionString());
#endif
  (void)add;
  std::printf("formats besides gzip: %s\n", formats.empty() ? "none" : formats.c_str());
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
  bool check = false;            // look at the entries, read no data
  int split_parts = 0;           // > 0: split the list into so many parts ...
  std::string split_dir;         // ... in this directory
  std::string given;             // the options given, by their short names
};

const option kLongOptions[] = {
    {"module", required_argument, nullptr, 'm'},     {"directory", required_argument, nullptr, 'C'},
    {"trace", no_argument, nullptr, 't'},            {"debug", required_argument, nullptr, 'd'},
    {"block-size", required_argument, nullptr, 'b'}, {"output", required_argument, nullptr, 'o'},
    {"max-blocks", required_argument, nullptr, 'n'}, {"progress", required_argument, nullptr, 'p'},
    {"isgzip", required_argument, nullptr, 'z'},     {"entries", no_argument, nullptr, 'e'},
    {"split", required_argument, nullptr, 's'},      {"kind", required_argument, nullptr, 'k'},
    {"formats", required_argument, nullptr, 'F'},    {"check", no_argument, nullptr, 'c'},
    {"index", required_argument, nullptr, 'i'},
    {"version", no_argument, nullptr, 'V'},          {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

std::string long_name(char c) {
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == c) return std::string("--") + o->name;
  return std::string("-") + c;
}

// The first option of `options` (short names) that was given, or 0.
char first_given(const Options& given, const char* options) {
  for (const char c : given.given)
    if (std::strchr(options, c)) return c;
  return 0;
}

Options parse_options(int argc, char** argv) {
  Options options;
  long long value = 0;
  char* end = nullptr;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":m:C:td:b:o:n:p:z:es:k:F:i:cVh", kLongOptions, nullptr)) != -1) {
    if (c != ':' && c != '?') options.given.push_back(static_cast<char>(c));
    // A path or a name that is empty (a command substitution that found
    // nothing) would otherwise quietly mean "none".
    if (c && std::strchr("mCozki", c) && !*optarg)
      fail(kUsageError, long_name(static_cast<char>(c)) + " was given an empty " + (std::strchr("zk", c) ? "name" : "path"));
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
      case 'F':
        check_formats(optarg);
        setenv("DISC_FORMATS", optarg, 1);  // read by the module at its set-up
        break;
      case 'c': options.check = true; break;
      case 'i': setenv("DISC_INDEX", optarg, 1); break;  // read by the module at its set-up
      case 's':
        if (!parse_int(optarg, 1, INT_MAX, &value))
          fail(kUsageError, std::string("bad number of parts (1 or more): ") + optarg);
        options.split_parts = static_cast<int>(value);
        break;
      case 'V': print_version(); std::exit(0);
      case 'h': std::fputs(kUsage, stdout); std::exit(0);
      case ':': fail(kUsageError, std::string("option ") + argv[optind - 1] + " needs a value (see --help)");
      default: fail(kUsageError, std::string("unknown option ") + argv[optind - 1] + " (see --help)");
    }
  }
  if (options.split_parts) {
    if (optind == argc) fail(kUsageError, "--split needs the directory for the parts: --split N PARTS");
    options.split_dir = argv[optind++];
    if (options.split_dir.empty()) fail(kUsageError, "--split was given an empty path for the parts");
    if (const char other = first_given(options, "mtdbonpzekFci"))
      fail(kUsageError, "--split writes the parts and reads no blocks: it cannot go with " + long_name(other));
  }
  if (optind < argc) fail(kUsageError, std::string("unexpected argument ") + argv[optind] + " (see --help)");
  if (options.check)
    if (const char other = first_given(options, "mtdonpzk"))
      fail(kUsageError, "--check reads no blocks: it cannot go with " + long_name(other));
  if (!options.gzip_names.empty() || !options.kind_names.empty())
    if (const char other = first_given(options, "bonpec"))
      fail(kUsageError, std::string(options.gzip_names.empty() ? "--kind" : "--isgzip") +
                            " reads no list: it cannot go with " + long_name(other));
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

// `path` made absolute against `base`, and without symbolic links or dots
// where it names something that exists.
std::string resolved(const std::string& path, const std::string& base) {
  const std::string joined = path[0] == '/' ? path : base + "/" + path;
  char real[PATH_MAX];
  return realpath(joined.c_str(), real) ? real : joined;
}

// `path` made absolute against `base`, its directory resolved as above and
// its last name kept (a link there, such as /dev/stdout, is for the one
// who opens it to follow).
std::string resolved_parent(const std::string& path, const std::string& base) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return resolved(path, base);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string dir = resolved(parent, base);
  return (dir == "/" ? "" : dir) + "/" + name;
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
int split_list(const Options& options, const std::string& cwd) {
  const std::string list = cwd + "/disc.info";
  const std::string dir = resolved(options.split_dir, cwd);
  disc_host::Listing listing;
  if (const disc_host::Error failed = disc_host::read_listing(list.c_str(), &listing)) fail(kUsageError, failed.what);
  std::vector<disc_host::Part> parts;
  if (const disc_host::Error failed = disc_host::write_parts(listing, options.split_parts, dir, cwd, list, &parts))
    fail(kUsageError, failed.what);
  for (size_t i = 0; i < parts.size(); ++i) {
    const disc_host::Part& part = parts[i];
    std::fprintf(stderr, "disc-host: %s/%zu/disc.info: ", dir.c_str(), i + 1);
    if (part.entries == 1)
      std::fprintf(stderr, "entry %zu, %lld bytes\n", part.first + 1, part.bytes);
    else if (part.entries)
      std::fprintf(stderr, "entries %zu to %zu, %lld bytes\n", part.first + 1, part.first + part.entries, part.bytes);
    else
      std::fprintf(stderr, "no entries\n");
  }
  return 0;
}

// The list's entries as the summary names them: its full name and count,
// and in a part of a split list which entries of the whole list it holds.
std::string list_heading(const std::string& list, long long count, const disc_host::EntryTable& table,
                         const char* verb = "") {
  std::string text = list + ": " + plural(count, "entry", "entries");
  const disc_host::PartInfo& part = table.part();
  if (part.part) {
    const std::string last = std::to_string(part.first + part.entries - 1);
    text += " (" + (part.entries > 1 ? "entries " + std::to_string(part.first) + " to " + last
                    : part.entries ? "entry " + last : std::string("none")) +
            " of " + part.list + ", part " + std::to_string(part.part) + " of " + std::to_string(part.parts) + ")";
  }
  return text + verb;
}

// The part of a split list that the list here is, when its part.tsv
// matches it (--split writes one beside each part's list).
void find_part(const disc_host::Listing& listing, disc_host::EntryTable* table) {
  const disc_host::PartInfo part = disc_host::read_part_info(disc_host::kPartInfo);
  if (!part.part) return;
  if (part.entries == listing.count)
    table->set_part(part);
  else
    std::fprintf(stderr, "disc-host: %s/%s does not match disc.info (%s, not %d): entries are numbered in this list "
                         "only\n", working_directory().c_str(), disc_host::kPartInfo,
                 plural(part.entries, "entry", "entries").c_str(), listing.count);
}

// --check: each entry of the list looked at, none read.
int check_list(const Options& options, const std::string& list) {
  if (FILE* file = std::fopen(list.c_str(), "r")) std::fclose(file);
  else fail(kFailed, "no list to read: cannot open " + list + ": " + std::strerror(errno));
  disc_host::Listing listing;
  if (const disc_host::Error failed = disc_host::read_listing(list.c_str(), &listing)) fail(kFailed, failed.what);
  if (options.block_size) check_block_size(options.block_size, listing);
  disc_host::EntryTable table;
  table.set_unreadable(listing.unreadable);
  find_part(listing, &table);
  const disc::FormatSet asked = disc_host::asked_formats();
  const size_t looked_at = listing.entries.size() + (listing.complete() ? 0 : 1);  // and the one that cannot be read
  for (size_t i = 0; i < looked_at; ++i) table.add(disc_host::check_entry(listing, i, asked));
  if (options.entries) table.print(stderr, "to read");
  table.print_failures(stderr);
  const long long unchecked = std::max(listing.count, 0) - static_cast<long long>(looked_at);
  std::fprintf(stderr, "disc-host: %s: %s%s\n", list_heading(list, std::max(listing.count, 0), table, " checked").c_str(),
               table.counts("to read").c_str(), unchecked > 0 ? (", " + std::to_string(unchecked) + " not reached").c_str() : "");
  const std::string compressed = table.compressed_count();
  if (!compressed.empty()) std::fprintf(stderr, "disc-host: %s\n", compressed.c_str());
  return table.any_failed() ? kEntryFailed : 0;
}

// SIGINT and SIGTERM (what a batch system's cancel and time limit send)
// stop the run at the next block: the handler only notes the signal.  A
// second one ends the process at once, as the signal does, unless it
// comes within kSignalEcho of the first: a batch system signals every
// process of a job, and the job's script passes the signal on as well,
// and that second copy must not cut the summary short.
constexpr long long kSignalEchoNs = 1000000000;
volatile sig_atomic_t stop_signal = 0;
long long first_signal_ns = 0;  // written by the handler only

long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // (safe in a signal handler)
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void note_signal(int number) {
  if (!stop_signal) {
    stop_signal = number;
    first_signal_ns = monotonic_ns();
  } else if (monotonic_ns() - first_signal_ns >= kSignalEchoNs) {
    signal(number, SIG_DFL);
    raise(number);
  }
}

void catch_stop_signals() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;  // as a background job
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;  // the module's reads and writes go on
    sigaction(signal, &action, nullptr);
  }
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

// The file a loaded module came from, as the dynamic loader found it.
std::string loaded_path(void* module, const std::string& fallback) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return fallback;
  char real[PATH_MAX];
  return realpath(map->l_name, real) ? real : map->l_name;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a run delivered.
struct Tally {
  long long signals = 0;  // calls that set the new-file flag
  long long blocks = 0;
  long long bytes = 0;    // when the block sizes are known
  bool ended = false;     // the list was read to its end, not stopped at --max-blocks
  int interrupted = 0;    // the signal that stopped the run, or 0
};

// Writes a progress line: on a line of its own, or over the last one (the
// line cut to the terminal's row already).
void show_progress(const std::string& line, bool own_line) {
  std::fflush(stdout);  // the module's messages so far first
  std::fprintf(stderr, own_line ? "%s\n" : "\033[K%s\r", line.c_str());
}

// Where the run stopped, for the summary: the signal, the entry being
// read (not known with a loaded module), and the partial output.
std::string interruption(const Tally& tally, const disc_host::Listing& listing, const disc_host::EntryTable& table,
                         const disc_host::StreamOutput& output) {
  std::string text = std::string("interrupted by ") + (tally.interrupted == SIGINT ? "SIGINT" : "SIGTERM");
  const size_t current = table.size();
  if (!built_in)
    text += " after " + plural(tally.blocks, "block", "blocks") + " (a loaded module does not tell in which entry)";
  else if (current < listing.entries.size()) {
    text += " in entry " + std::to_string(current + 1) + " of " + std::to_string(listing.count);
    if (table.part().part) text += " (" + std::to_string(table.part().first + current) + " of the whole list)";
    text += ": " + listing.entries[current].name.substr(0, disc::kMaxNameLength);
  } else {
    text += " after " + table.label(static_cast<long long>(current));
  }
  if (!output.partial().empty()) text += "; the blocks so far are in " + output.partial();
  return text;
}

// The summary at the end of a run: with the logic built in, the failed
// entries and those delivered compressed, one line each, and the outcomes
// counted; with a loaded module, the new-file signals; then the blocks,
// bytes and rate.
void print_summary(const std::string& list, const disc_host::Listing& listing, bool count_read,
                   const disc_host::EntryTable& table, const Tally& tally, bool sizes_known, double s,
                   const std::string& module, const disc_host::StreamOutput& output) {
  const char* stopped = tally.ended ? "" : tally.interrupted ? " (interrupted)" : " (stopped at --max-blocks)";
  const long long count = std::max(listing.count, 0);
  table.print_failures(stderr);
  if (tally.interrupted) std::fprintf(stderr, "disc-host: %s\n", interruption(tally, listing, table, output).c_str());
  if (!count_read) {
    std::fprintf(stderr, "disc-host: %s: the number of entries cannot be read (%s)\n", list.c_str(),
                 listing.unreadable.c_str());
  } else if (built_in) {
    long long unfinished = count - static_cast<long long>(table.size());
    std::fprintf(stderr, "disc-host: %s: %s", list_heading(list, count, table).c_str(), table.counts().c_str());
    // The entry being read when the run stopped, if it had delivered blocks.
    const bool cut_short = unfinished > 0 && tally.bytes > table.bytes();
    if (cut_short) std::fprintf(stderr, ", 1 cut short"), --unfinished;
    if (unfinished > 0 || cut_short) std::fprintf(stderr, ", %lld not reached%s", unfinished, stopped);
    std::fputc('\n', stderr);
  } else {
    std::fprintf(stderr, "disc-host: %s, %s (the module %s does not tell what became of each entry)\n",
                 list_heading(list, count, table).c_str(), plural(tally.signals, "new-file signal", "new-file signals").c_str(),
                 module.c_str());
  }
  const std::string compressed = table.compressed_count();
  if (!compressed.empty()) std::fprintf(stderr, "disc-host: %s\n", compressed.c_str());
  const std::string blocks = plural(tally.blocks, "block", "blocks");
  if (sizes_known)
    std::fprintf(stderr, "disc-host: %s, %s, %.2f s, %.1f MB/s%s\n", blocks.c_str(),
                 plural(tally.bytes, "byte", "bytes").c_str(), s, s > 0 ? tally.bytes / s / 1e6 : 0.0, stopped);
  else
    std::fprintf(stderr, "disc-host: %s, bytes unknown, %.2f s, %.0f blocks/s%s\n", blocks.c_str(), s,
                 s > 0 ? tally.blocks / s : 0.0, stopped);
}

// A loaded module's entries are not seen one by one: those it delivers as
// they stand are looked at in their files, once the list is read.
void look_at_loaded_entries(const disc_host::Listing& listing, disc_host::EntryTable* table) {
  const disc::FormatSet asked = disc_host::asked_formats();
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const disc_host::ListedEntry& listed = listing.entries[i];
    disc::Format not_asked;
    if (listed.skipped() || disc::marks_gzip(listed.name.c_str()) ||
        disc::format_decoded(listed.name.c_str(), asked, &not_asked) != disc::Format::kNone)
      continue;
    disc_host::FinishedEntry entry;
    entry.number = static_cast<int>(i + 1);
    entry.name = listed.name;
    entry.compressed = disc_host::delivered_compressed(listed.name, disc_host::file_head(listed.name), asked,
                                                       &entry.not_asked);
    if (!entry.compressed.empty()) table->add(entry);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  debug_level = &debug_word;
  const std::string started_in = working_directory();
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
    fail(kFailed, "cannot enter " + resolved(options.directory, started_in) + ": " + std::strerror(errno));
  const std::string cwd = working_directory();
  if (options.split_parts) return split_list(options, cwd);
  const std::string list = cwd + "/disc.info";
  if (options.check) return check_list(options, list);

  disc_get_block_fn next_block = built_in_get_block;
  disc_isgzip_fn is_gzip = built_in_isgzip;
  disc_host::EntryTable table(disc_host::asked_formats());
  // A name without a slash is looked for on the library path, as dlopen
  // does; any other is taken in the directory.
  std::string module = options.module;
  if (module.empty()) {
    built_in = new disc::BlockSource("disc.info", nullptr, nullptr, &debug_level);
    built_in->set_entry_observer(&table);
  } else {
    if (module.find('/') != std::string::npos) module = resolved(module, cwd);
    const char* hint = options.module != module && options.module[0] != '/' && !options.directory.empty()
                           ? " (a relative path is taken in the -C directory)" : "";
    void* loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded) fail(kFailed, std::string("cannot load the module: ") + dlerror() + hint);
    module = loaded_path(loaded, module);
    *reinterpret_cast<void**>(&next_block) = dlsym(loaded, "get_block");
    *reinterpret_cast<void**>(&is_gzip) = dlsym(loaded, "isgzip");
    if (!next_block || !is_gzip) fail(kFailed, module + " has no get_block or isgzip: not the block-source module");
  }

  if (!options.kind_names.empty()) {  // by the module's rules, built in
    const disc::FormatSet asked = disc_host::asked_formats();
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
  if (FILE* file = std::fopen("disc.info", "r")) {
    std::fclose(file);
  } else {
    std::fprintf(stderr, "disc-host: no list to read: cannot open %s: %s\n", list.c_str(), std::strerror(errno));
    next_block(0, &new_file);  // the module says so too, and ends the process
    return kFailed;
  }
  // Read here by the module's rules, for the block sizes and the progress.
  disc_host::Listing listing;
  const bool count_read = !disc_host::read_listing(list.c_str(), &listing);
  if (options.block_size) check_block_size(options.block_size, listing);
  table.set_unreadable(listing.unreadable);
  find_part(listing, &table);

  // A loaded module does not tell which entry a block is of, so its blocks
  // have a size only when all entries have the same.
  const int module_block_size = options.block_size ? options.block_size : one_block_size(listing);
  const bool sizes_known = built_in || module_block_size || listing.entries.empty();
  if (!sizes_known)
    std::fprintf(stderr, "disc-host: the entries of disc.info differ in block size, which a loaded module does "
                         "not tell: counting blocks only (without --module, each entry's bytes are counted)\n");
  catch_stop_signals();  // from here on a run cut short says so, its output kept as FILE.partial
  disc_host::StreamOutput output;
  if (!options.output.empty()) {
    if (!sizes_known)
      fail(kUsageError, "--output with --module needs one block size for the whole list (without --module, each "
                        "entry's blocks are written at its own size)");
    std::string message;
    if (const int status = output.open(options.output == "-" ? "-" : resolved_parent(options.output, cwd), &message))
      fail(status, message);
  }

  // Progress: a line every --progress seconds, else a few times a second
  // while standard error is a terminal, written over itself.
  const bool progress_lines = options.progress_seconds > 0;
  const double progress_every = progress_lines ? options.progress_seconds : isatty(2) ? 0.25 : 0;
  std::unique_ptr<disc_host::Progress> progress;
  if (progress_every > 0) progress.reset(new disc_host::Progress(listing.entries, disc_host::asked_formats()));
  const auto start = std::chrono::steady_clock::now();
  double last_shown = -progress_every;  // the first line at the first look
  winsize terminal{};
  if (progress && !progress_lines) ioctl(2, TIOCGWINSZ, &terminal);

  Tally tally;
  while (options.max_blocks < 0 || tally.blocks < options.max_blocks) {
    if ((tally.interrupted = stop_signal)) break;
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
    if (built_in) table.delivered(block, size);
    if (output.is_open() && !output.write(block, static_cast<size_t>(size))) {
      const std::string reason = std::strerror(errno);
      output.abandon();
      fail(kFailed, "cannot write " + (output.partial().empty() ? output.path() : output.partial()) + ": " + reason);
    }
    if (progress && (tally.blocks & 63) == 0) {
      const double now = seconds_since(start);
      if (now - last_shown >= progress_every) {
        last_shown = now;
        // The entry being read follows those finished; a loaded module
        // does not tell which it is.
        const size_t current = built_in ? table.size() : SIZE_MAX;
        show_progress(sizes_known ? progress->line(current, tally.bytes - table.bytes(), tally.bytes, now,
                                                   progress_lines ? 0 : terminal.ws_col)
                                  : "disc-host: " + plural(tally.blocks, "block", "blocks"),
                      progress_lines);
      }
    }
  }
  if (output.is_open()) {
    std::string message;
    if (tally.interrupted) output.abandon();
    else if (!output.finish(&message)) fail(kFailed, message);
  }
  std::fflush(stdout);
  if (progress && !progress_lines) std::fputs("\033[K", stderr);

  if (!built_in && tally.ended) look_at_loaded_entries(listing, &table);
  if (options.entries) {
    table.print(stderr);
    if (!tally.ended)
      std::fprintf(stderr, "entries from %zu on: not finished (%s)\n", table.size() + 1,
                   tally.interrupted ? "interrupted" : "stopped at --max-blocks");
  }
  print_summary(list, listing, count_read, table, tally, sizes_known, seconds_since(start), module, output);
  if (tally.interrupted) return 128 + tally.interrupted;
  if (!count_read) return kFailed;
  return built_in && table.any_failed() ? kEntryFailed : 0;
}
