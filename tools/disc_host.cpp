// disc-host: drives the block-source module exactly as a sort host does,
// to try a list before the real job, see how fast its files read, pull the
// delivered stream out for checking, report what each entry gave, and
// split a list for a batch farm.  Its own output goes to standard error;
// standard output is the module's.
#include <dlfcn.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "block_source.h"
#include "disc.h"
#include "entry_table.h"
#include "formats/formats.h"
#include "list_parts.h"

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
    "  -m, --module PATH      the module to load (default: libdisc.so beside this program,\n"
    "                         else the installed one, LIBDIR/disc/libdisc.so)\n"
    "  -C, --directory DIR    run in DIR, where \"disc.info\" is (default: here)\n"
    "  -t, --trace            turn the module's trace on (bit 7 of the debug word)\n"
    "  -d, --debug WORD       set the whole debug word (decimal, 0x hex or 0 octal)\n"
    "  -b, --block-size N     bytes per block; by default taken from the list when all\n"
    "                         its entries have one block size, else blocks are only counted\n"
    "  -o, --output FILE      write every delivered block to FILE (the stream a sort\n"
    "                         host sees); needs the block size\n"
    "  -n, --max-blocks N     stop after N blocks\n"
    "  -z, --isgzip NAME      print whether the module reads NAME as gzip (1) or not (0);\n"
    "                         may be given several times, and then no list is read\n"
    "  -k, --kind NAME        print what NAME would be read as: plain, gzip, zstd, xz, bzip2\n"
    "                         or lz4, or plain (zstd not asked for) and the like; as -z\n"
    "  -F, --formats LIST     decode these formats besides gzip (sets DISC_FORMATS): zstd,\n"
    "                         xz, bzip2, lz4, separated by commas, or all\n"
    "  -e, --entries          after the run, a table with one row per entry: number, name,\n"
    "                         its kind (as -k), what happened, blocks, bytes, and the bytes\n"
    "                         dropped at its end; runs the module's logic built into this\n"
    "                         program, not a loaded module (so not with --module)\n"
    "  -s, --split N PARTS    write the list split into N lists, PARTS/1/disc.info to\n"
    "                         PARTS/N/disc.info: runs of consecutive entries balanced by\n"
    "                         bytes on disc, names made absolute; PARTS must be empty or\n"
    "                         new; no blocks are read (only -C may go with it)\n"
    "  -V, --version          print the version\n"
    "  -h, --help             show this text\n"
    "\n"
    "While standard error is a terminal, progress is shown there; at the end a summary:\n"
    "entries started (calls that set the new-file flag; a call that skips missing or\n"
    "empty entries sets it once), blocks, bytes, seconds and MB/s.\n"
    "Relative paths (PATH, FILE, PARTS) are taken in DIR when -C is given.\n"
    "Exit status: 0 when the list was read to its end (or --max-blocks reached) or split,\n"
    "1 when the module ends the process (no \"disc.info\"), 2 for this program's errors.\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "disc-host: %s\n", message.c_str());
  std::exit(2);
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

// The block size that every entry the module reads names, or 0 when they
// differ or the list cannot be read here.  It reads the list by the
// module's own rules, so it stops where the module stops and passes over
// the entries that the module skips (a name too long, a block size out of
// range).
int list_block_size(const char* list) {
  disc_host::Listing listing;
  if (disc_host::read_listing(list, &listing)) return 0;
  std::set<int> sizes;
  for (const disc_host::ListedEntry& entry : listing.entries)
    if (!entry.skipped()) sizes.insert(entry.blocksize);
  return sizes.size() == 1 ? *sizes.begin() : 0;
}

// The libdisc.so beside this program (in the build tree), else the
// installed one, found from this program's installed place.
std::string default_module() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "libdisc.so";
  self[n] = '\0';
  std::string path(self);
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  if (access((dir + "libdisc.so").c_str(), F_OK) == 0) return dir + "libdisc.so";
  return dir + DISC_MODULE_FROM_BINDIR;
}

struct Options {
  std::string module = default_module();
  std::string directory;
  std::string output;
  int block_size = 0;            // 0: from the list
  long long max_blocks = -1;     // -1: no limit
  std::vector<std::string> gzip_names;
  std::vector<std::string> kind_names;  // -k
  bool entries = false;          // the per-entry table, with the built-in logic
  int split_parts = 0;           // > 0: split the list into so many parts ...
  std::string split_dir;         // ... in this directory
  std::vector<std::string> run_options;  // options given that only a run uses
};

Options parse_options(int argc, char** argv) {
  static const option longs[] = {
      {"module", required_argument, nullptr, 'm'},     {"directory", required_argument, nullptr, 'C'},
      {"trace", no_argument, nullptr, 't'},            {"debug", required_argument, nullptr, 'd'},
      {"block-size", required_argument, nullptr, 'b'}, {"output", required_argument, nullptr, 'o'},
      {"max-blocks", required_argument, nullptr, 'n'}, {"isgzip", required_argument, nullptr, 'z'},
      {"entries", no_argument, nullptr, 'e'},          {"split", required_argument, nullptr, 's'},
      {"kind", required_argument, nullptr, 'k'},       {"formats", required_argument, nullptr, 'F'},
      {"version", no_argument, nullptr, 'V'},          {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  long long value = 0;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":m:C:td:b:o:n:z:es:k:F:Vh", longs, nullptr)) != -1) {
    if (std::strchr("mtdbonzekF", c))  // the options of a run, by their long names
      for (const option* o = longs; o->name; ++o)
        if (o->val == c) options.run_options.push_back(std::string("--") + o->name);
    switch (c) {
      case 'm': options.module = optarg; break;
      case 'C': options.directory = optarg; break;
      case 't': debug_word |= 0x80; break;
      case 'd':
        if (!parse_int(optarg, INT_MIN, UINT_MAX, &value)) fail(std::string("bad debug word: ") + optarg);
        debug_word = static_cast<int>(value);
        break;
      case 'b':
        if (!parse_int(optarg, 1, 65536, &value)) fail(std::string("bad block size (1 to 65536): ") + optarg);
        options.block_size = static_cast<int>(value);
        break;
      case 'o': options.output = optarg; break;
      case 'n':
        if (!parse_int(optarg, 0, LLONG_MAX, &value)) fail(std::string("bad block count: ") + optarg);
        options.max_blocks = value;
        break;
      case 'z': options.gzip_names.push_back(optarg); break;
      case 'e': options.entries = true; break;
      case 'k': options.kind_names.push_back(optarg); break;
      case 'F': setenv("DISC_FORMATS", optarg, 1); break;  // read by the module at its set-up
      case 's':
        if (!parse_int(optarg, 1, INT_MAX, &value)) fail(std::string("bad number of parts (1 or more): ") + optarg);
        options.split_parts = static_cast<int>(value);
        break;
      case 'V': std::printf("disc-host %s\n", DISC_VERSION); std::exit(0);
      case 'h': std::fputs(kUsage, stdout); std::exit(0);
      case ':': fail(std::string("option ") + argv[optind - 1] + " needs a value (see --help)");
      default: fail(std::string("unknown option ") + argv[optind - 1] + " (see --help)");
    }
  }
  if (options.split_parts) {
    if (optind == argc) fail("--split needs the directory for the parts: --split N PARTS");
    options.split_dir = argv[optind++];
    if (!options.run_options.empty())
      fail("--split writes the parts and reads no blocks: it cannot go with " + options.run_options[0]);
  }
  if (optind < argc) fail(std::string("unexpected argument ") + argv[optind] + " (see --help)");
  if (options.entries && std::find(options.run_options.begin(), options.run_options.end(), "--module") !=
                             options.run_options.end())
    fail("--entries runs the module's logic built into disc-host, not a loaded module: it cannot go with --module");
  return options;
}

// Counts what the module delivers, and shows it.
struct Tally {
  long long entries = 0, blocks = 0;
  int block_size = 0;  // 0: bytes unknown
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::string line() const {
    const double s = seconds();
    char text[160];
    if (block_size) {
      const long long bytes = blocks * block_size;
      std::snprintf(text, sizeof text, "%lld entries started (new-file signals), %lld blocks, %lld bytes, %.2f s, %.1f MB/s", entries,
                    blocks, bytes, s, s > 0 ? bytes / s / 1e6 : 0.0);
    } else {
      std::snprintf(text, sizeof text,
                    "%lld entries started (new-file signals), %lld blocks, bytes unknown, %.2f s, %.0f blocks/s",
                    entries, blocks, s, s > 0 ? blocks / s : 0.0);
    }
    return text;
  }
};

// --split: the list in the working directory, in parts.
int split_list(const Options& options) {
  disc_host::Listing listing;
  if (const disc_host::Error failed = disc_host::read_listing("disc.info", &listing)) fail(failed.what);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) fail(std::string("cannot tell the working directory: ") + std::strerror(errno));
  std::vector<disc_host::Part> parts;
  if (const disc_host::Error failed =
          disc_host::write_parts(listing, options.split_parts, options.split_dir, cwd, &parts))
    fail(failed.what);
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

// --entries: the module's logic built in, in place of a loaded module.  It
// lives until the process ends, as the module's does.
disc::BlockSource* built_in = nullptr;

char* built_in_get_block(long /*unused*/, int* new_file) {
  char* block = built_in->get_block(new_file);
  if (!block && built_in->list_missing()) std::exit(1);  // as the module does
  return block;
}

int built_in_isgzip(const char* name) { return built_in->isgzip(name); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  debug_level = &debug_word;
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
    fail("cannot enter " + options.directory + ": " + std::strerror(errno));
  if (options.split_parts) return split_list(options);

  decltype(&get_block) next_block = built_in_get_block;
  decltype(&isgzip) is_gzip = built_in_isgzip;
  disc_host::EntryTable table;
  if (options.entries) {
    built_in = new disc::BlockSource("disc.info", nullptr, nullptr, &debug_level);
    built_in->set_entry_observer(&table);
  } else {
    void* module = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) fail(std::string("cannot load the module: ") + dlerror());
    *reinterpret_cast<void**>(&next_block) = dlsym(module, "get_block");
    *reinterpret_cast<void**>(&is_gzip) = dlsym(module, "isgzip");
    if (!next_block || !is_gzip) fail(options.module + " has no get_block or isgzip: not the block-source module");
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
      std::fflush(stdout);  // the module's trace, if any, before the answer
      std::fprintf(stderr, "isgzip %s: %d\n", name.c_str(), result);
    }
    return 0;
  }

  Tally tally;
  tally.block_size = options.block_size ? options.block_size : list_block_size("disc.info");
  if (!options.block_size && !tally.block_size)
    std::fprintf(stderr, "disc-host: the entries of disc.info differ in block size (or it cannot be read): "
                         "counting blocks only; give --block-size to count bytes\n");
  FILE* output = nullptr;
  if (!options.output.empty()) {
    if (!tally.block_size) fail("--output needs the block size: give --block-size");
    output = std::fopen(options.output.c_str(), "wb");
    if (!output) fail("cannot write " + options.output + ": " + std::strerror(errno));
  }
  const bool show_progress = isatty(2);
  auto last_shown = tally.start;

  int new_file = 0;
  bool ended = false;
  while (options.max_blocks < 0 || tally.blocks < options.max_blocks) {
    const char* block = next_block(0, &new_file);
    if (new_file) {
      ++tally.entries;
      new_file = 0;
    }
    if (!block) {
      ended = true;
      break;
    }
    ++tally.blocks;
    if (output && std::fwrite(block, 1, static_cast<size_t>(tally.block_size), output) !=
                      static_cast<size_t>(tally.block_size))
      fail("cannot write " + options.output + ": " + std::strerror(errno));
    if (show_progress && (tally.blocks & 255) == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_shown > std::chrono::milliseconds(250)) {
        last_shown = now;
        std::fflush(stdout);
        std::fprintf(stderr, "\033[K%s\r", tally.line().c_str());
      }
    }
  }
  if (output && std::fclose(output) != 0) fail("cannot write " + options.output + ": " + std::strerror(errno));
  std::fflush(stdout);
  if (show_progress) std::fputs("\033[K", stderr);
  if (options.entries) {
    table.print(stderr);
    if (!ended) std::fprintf(stderr, "entries from %zu on: not finished (stopped at --max-blocks)\n", table.size() + 1);
  }
  std::fprintf(stderr, "disc-host: %s%s\n", tally.line().c_str(), ended ? "" : " (stopped at --max-blocks)");
  return 0;
}
