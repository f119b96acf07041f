// Compressed entries decoded ahead of the host: whatever becomes of the
// next file between a worker's look and the host's arrival, the host gets
// what reading in its own thread gives then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "format_fixtures.h"
#include "formats/formats.h"
#include "gzip/open_reader.h"
#include "test_support.h"

#include "ahead/entries_ahead.h"
#include "gzip/parallel/parallel_inflate.h"

namespace disc_test {
namespace {

class EntriesAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disc::ParallelSettings settings;
    settings.pace = disc::ParallelPace::kAlways;  // decoded ahead, however fast this host is
    disc::set_parallel_settings(settings);
  }
  void TearDown() override { disc::set_parallel_settings({}); }
  ScratchDir dir;
};

// The whole transcript (trace on) and data of a list read to its end,
// after `first` blocks already read by `session`.
struct Transcript {
  std::string out, data;
};
Transcript read_rest(Session& session, const std::string& first) {
  Transcript t{"", first};
  int new_file = 0;
  while (const char* block = session.source().get_block(&new_file)) t.data.append(block, 4096);
  t.out = session.out();
  return t;
}

// The list read again in the host's thread, from the files as they are now.
Transcript read_in_hosts_thread() {
  const ThreadsSetting in_order("0");
  Session reference(disc::kTraceBit);
  return read_rest(reference, "");
}

void expect_same(const Transcript& got, const Transcript& expected) {
  EXPECT_EQ(got.out, expected.out);
  EXPECT_TRUE(got.data == expected.data) << "data of " << got.data.size() << " bytes where reading in order gives "
                                         << expected.data.size() << ", or other bytes";
}

bool wait_for_decoded(uint64_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (disc::entries_ahead_counts().decoded >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Each format this build decodes, with its name's extension and an encoder.
struct FormatCase {
  const char* name;
  std::string extension;
  std::function<std::string(const std::string&)> encode;
};
std::vector<FormatCase> formats_built() {
  std::vector<FormatCase> cases = {{"gzip", ".gz", [](const std::string& d) { return gzip(d); }}};
#ifdef DISC_HAVE_ZSTD
  cases.push_back({"zstd", ".zst", [](const std::string& d) { return zstd_frame(d); }});
#endif
#ifdef DISC_HAVE_XZ
  cases.push_back({"xz", ".xz", [](const std::string& d) { return xz_stream(d); }});
#endif
#ifdef DISC_HAVE_BZIP2
  cases.push_back({"bzip2", ".bz2", [](const std::string& d) { return bzip2_stream(d); }});
#endif
#ifdef DISC_HAVE_LZ4
  cases.push_back({"lz4", ".lz4", [](const std::string& d) { return lz4_frame(d); }});
#endif
  return cases;
}

// The readers of the formats besides gzip, on one thread, tell a tap each
// byte of the file as they read it, once and in order from its start (a
// damaged file's up to where they stop): a worker that decodes such a file
// ahead straight from it takes the CRC-32 of the bytes decoded from the
// tap.  A gzip file's reader, and one that may hand units to threads,
// tell nothing, and the worker copies the file first.
TEST_F(EntriesAheadTest, ReadersInOrderTellEachByteTheyRead) {
  struct Tap final : disc::InputTap {
    void bytes_read(long long at, const void* data, size_t size) override {
      in_order = in_order && at == next;
      crc = crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size));
      next += static_cast<long long>(size);
    }
    uLong crc = crc32(0, nullptr, 0);
    long long next = 0;
    bool in_order = true;
  };
  const std::string data = noise(1 << 20, 91) + event_data(1 << 19, 92);
  for (const FormatCase& f : formats_built()) {
    SCOPED_TRACE(f.name);
    const std::string name = "x" + f.extension;
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "damaged" : "intact");
      std::string file = f.encode(data);
      if (damaged) file[file.size() / 2] ^= 0x55;
      dir.write(name, file);
      disc::PlainFile plain(name.c_str(), nullptr, 0);
      ASSERT_TRUE(plain);
      const disc::Format format = disc::format_marked(name.c_str());
      std::unique_ptr<disc::Reader> reader = format == disc::Format::kNone
                                                 ? disc::open_reader(plain, true, disc::kDefaultGzipReader, 1)
                                                 : disc::open_format_reader(format, plain, 1);
      ASSERT_TRUE(reader);
      Tap tap;
      if (format == disc::Format::kNone) {
        EXPECT_FALSE(reader->tap_input(&tap));
        continue;
      }
      ASSERT_TRUE(reader->tap_input(&tap));
      std::string out(1 << 20, '\0');
      while (reader->read(&out[0], out.size()) == out.size()) {
      }
      EXPECT_EQ(reader->error() != nullptr, damaged);
      EXPECT_TRUE(tap.in_order);
      if (!damaged) {
        EXPECT_EQ(tap.next, static_cast<long long>(file.size()));
      }
      EXPECT_GT(tap.next, 0);
      EXPECT_LE(tap.next, static_cast<long long>(file.size()));
      EXPECT_EQ(tap.crc, crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(file.data()),
                               static_cast<uInt>(tap.next)));
      // On threads, a file whose units may go to them: nothing told.
      if (!damaged && f.extension != ".xz") {
        disc::PlainFile again(name.c_str(), nullptr, 0);
        std::unique_ptr<disc::Reader> threaded = disc::open_format_reader(format, again, 4);
        ASSERT_TRUE(threaded);
        Tap unused;
        EXPECT_FALSE(threaded->tap_input(&unused));
      }
    }
  }
}

// Entries of every format decoded ahead, a damaged one among them (a fault
// part-way), give the blocks and messages of reading in order.
TEST_F(EntriesAheadTest, EntriesOfEveryFormatDecodedAheadReadAsInOrder) {
  const EnvSetting formats("DISC_FORMATS", "all");
  const ThreadsSetting threads("4");
  for (const FormatCase& f : formats_built()) {
    SCOPED_TRACE(f.name);
    const std::string a = "a" + f.extension, b = "b" + f.extension, c = "c" + f.extension, d = "d" + f.extension;
    std::string damaged = f.encode(event_data(250000, 62));
    damaged[damaged.size() * 3 / 5] ^= 0x55;
    dir.write(a, f.encode(event_data(300000, 61)));
    dir.write(b, damaged);
    dir.write(c, f.encode(event_data(200000, 63)));
    dir.write(d, f.encode(event_data(150000, 64)));
    dir.write("disc.info", "4 " + a + " 4096 " + b + " 4096 " + c + " 4096 " + d + " 4096");
    const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
    Transcript got;
    {
      Session session(disc::kTraceBit);
      int new_file = 0;
      const std::string first(session.source().get_block(&new_file), 4096);
      ASSERT_TRUE(wait_for_decoded(before.decoded + 3)) << "the entries after the first were not decoded ahead";
      got = read_rest(session, first);
    }
    const disc::EntriesAheadCounts after = disc::entries_ahead_counts();
    EXPECT_EQ(after.used - before.used, 3u);
    EXPECT_EQ(after.dropped - before.dropped, 0u);
    const Transcript expected = read_in_hosts_thread();
    EXPECT_NE(expected.out.find("Read error on " + b), std::string::npos) << "the damage is found by no reader";
    expect_same(got, expected);
  }
}

// The list a, b, c in format `f`, of `data` bytes each (b and c of
// others, made by `bytes`), read with b changed by a store through a
// shared mapping, at `where` of its size, after b and c were decoded
// ahead: b is read as it is now, c as decoded.  Each file holds at least
// `least` bytes.
void read_with_a_store_through_a_mapping(const ScratchDir& dir, const FormatCase& f,
                                         const std::function<std::string(size_t, uint32_t)>& bytes, size_t data,
                                         double where, size_t least) {
  SCOPED_TRACE(f.name);
  const std::string a = "a" + f.extension, b = "b" + f.extension, c = "c" + f.extension;
  const std::string files[] = {f.encode(bytes(data, 71)), f.encode(bytes(data - data / 6, 72)),
                               f.encode(bytes(data - data / 3, 73))};
  for (const std::string& file : files) ASSERT_GE(file.size(), least);
  dir.write(a, files[0]);
  dir.write(b, files[1]);
  dir.write(c, files[2]);
  dir.write("disc.info", "3 " + a + " 4096 " + b + " 4096 " + c + " 4096");
  const int fd = open(b.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat was, now;
  ASSERT_EQ(fstat(fd, &was), 0);
  const size_t size = static_cast<size_t>(was.st_size), at = static_cast<size_t>(static_cast<double>(size) * where) + 1;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  volatile char* mapped_bytes = static_cast<char*>(mapped);
  // Its page made dirty before any worker looks (the first store to a
  // clean page updates the times; later ones do not).
  mapped_bytes[at] = mapped_bytes[at];
  ASSERT_EQ(fstat(fd, &was), 0);
  const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
  Transcript got;
  {
    Session session(disc::kTraceBit);
    int new_file = 0;
    const std::string first(session.source().get_block(&new_file), 4096);
    ASSERT_TRUE(wait_for_decoded(before.decoded + 2)) << "b and c were not decoded ahead";
    mapped_bytes[at] = static_cast<char>(mapped_bytes[at] ^ 0x55);
    ASSERT_EQ(fstat(fd, &now), 0);
    ASSERT_TRUE(now.st_size == was.st_size && same_time(now.st_mtim, was.st_mtim) &&
                same_time(now.st_ctim, was.st_ctim))
        << "the store changed the file's attributes";
    got = read_rest(session, first);
  }
  munmap(mapped, size);
  close(fd);
  const disc::EntriesAheadCounts after = disc::entries_ahead_counts();
  EXPECT_EQ(after.used - before.used, 1u);  // c
  EXPECT_EQ(after.changed - before.changed, 1u);
  const Transcript expected = read_in_hosts_thread();
  EXPECT_NE(expected.out.find("Read error on " + b), std::string::npos) << "the changed byte is found by no check";
  expect_same(got, expected);
}

// A store through a shared mapping into a page that is dirty already
// changes a file's bytes and none of its attributes: a file so changed
// after it was decoded ahead is read as it is now.
TEST_F(EntriesAheadTest, AFileChangedThroughASharedMappingIsReadAsItIsNow) {
  const EnvSetting formats("DISC_FORMATS", "all");
  const ThreadsSetting threads("4");
  std::vector<FormatCase> cases = formats_built();
  cases.resize(std::min<size_t>(cases.size(), 2));  // gzip and one other format
  cases[0].encode = [](const std::string& d) { return gzip(d, 0); };  // stored: a changed byte is data
  for (const FormatCase& f : cases) read_with_a_store_through_a_mapping(dir, f, event_data, 300000, 0.5, 0);
}

// Likewise a file of several MiB, whose bytes the host's thread and the
// idle workers read in pieces when the host arrives: changed in any of
// its pieces, or in none, it is read as it is now.
TEST_F(EntriesAheadTest, ALargeFileChangedThroughASharedMappingIsReadAsItIsNow) {
  const EnvSetting formats("DISC_FORMATS", "all");
  const ThreadsSetting threads("4");
  std::vector<FormatCase> cases = formats_built();
  cases.resize(std::min<size_t>(cases.size(), 2));
  cases[0].encode = [](const std::string& d) { return gzip(d, 0); };
  const size_t data = 6 << 20;  // 6 MiB, its files' smaller ones of more than 3 pieces
  for (const FormatCase& f : cases)
    for (const double where : {0.02, 0.3, 0.55, 0.98}) {
      SCOPED_TRACE(where);
      read_with_a_store_through_a_mapping(dir, f, noise, data, where, 3 << 20);
    }
}

// Entries after the first all decoded ahead, each before the host
// reaches it, of sizes that go up and down: the memory that one was
// copied and decoded into is used again for later ones, larger and
// smaller, and each gives its own blocks and messages, a damaged one
// among them its fault.
TEST_F(EntriesAheadTest, MemoryUsedAgainGivesEachEntryItsOwnBytes) {
  const EnvSetting formats("DISC_FORMATS", "all");
  const ThreadsSetting threads("3");
  const size_t sizes[] = {300000, 900000, 40000, 700000, 5000, 1200000, 250000, 60000, 800000, 30000, 500000, 9000};
  const int entries = static_cast<int>(sizeof sizes / sizeof sizes[0]);
  for (const FormatCase& f : formats_built()) {
    SCOPED_TRACE(f.name);
    std::string list = std::to_string(entries);
    for (int i = 0; i < entries; ++i) {
      const std::string name = "e" + std::to_string(i) + f.extension;
      std::string file = f.encode(event_data(sizes[i], static_cast<uint32_t>(80 + i)));
      if (i == 7) file[file.size() * 3 / 5] ^= 0x55;
      dir.write(name, file);
      list += " " + name + " 4096";
    }
    dir.write("disc.info", list);
    const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
    Transcript got;
    {
      Session session(disc::kTraceBit);
      int new_file = 0, entry = -1;
      while (const char* block = session.source().get_block(&new_file)) {
        if (new_file) {
          // Each entry's followers decoded before the host reads on.
          ++entry;
          ASSERT_TRUE(wait_for_decoded(before.decoded + static_cast<uint64_t>(std::min(entry + 3, entries - 1))));
          new_file = 0;
        }
        got.data.append(block, 4096);
      }
      got.out = session.out();
    }
    const disc::EntriesAheadCounts after = disc::entries_ahead_counts();
    EXPECT_EQ(after.used - before.used, static_cast<uint64_t>(entries - 1));
    EXPECT_EQ(after.dropped - before.dropped, 0u);
    const Transcript expected = read_in_hosts_thread();
    EXPECT_NE(expected.out.find("Read error on e7" + f.extension), std::string::npos) << "the damage is found by no reader";
    expect_same(got, expected);
  }
}

TEST_F(EntriesAheadTest, ChangesBeforeTheHostArrivesGiveWhatReadingInOrderGives) {
  const std::string a = event_data(300000, 31), b = event_data(250000, 32), c = event_data(200000, 33);
  // b.gz stored, so that other bytes of the same length make a file of
  // the same size.
  const std::string b_gz = gzip(b, 0);
  const struct {
    const char* what;
    std::function<void(const ScratchDir&)> change;  // made after b.gz and c.gz were decoded ahead
    bool b_used;                              // what was decoded of b.gz is given
  } cases[] = {
      {"unchanged", [](const ScratchDir&) {}, true},
      {"replaced", [](const ScratchDir& d) {
         d.write("b.new", gzip(event_data(250000, 40)));
         ASSERT_EQ(std::rename((d.path() + "/b.new").c_str(), (d.path() + "/b.gz").c_str()), 0);
       }, false},
      {"appended", [&b](const ScratchDir&) {
         const std::string more = gzip(b.substr(0, 9000));
         const int fd = open("b.gz", O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         close(fd);
       }, false},
      {"truncated", [&b_gz](const ScratchDir& d) { d.write("b.gz", b_gz.substr(0, b_gz.size() / 2)); }, false},
      {"removed", [](const ScratchDir& d) { ASSERT_EQ(unlink((d.path() + "/b.gz").c_str()), 0); }, false},
      {"rewritten alike", [&b_gz](const ScratchDir& d) {  // same bytes and size, written anew
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         d.write("b.gz", b_gz);
       }, false},
      {"touched", [](const ScratchDir&) {  // the same bytes, another modification time
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, "b.gz", times, 0), 0);
       }, false},
      {"rewritten in place, other bytes of the same size, its times put back", [&b_gz](const ScratchDir& d) {
         struct stat was, now;
         ASSERT_EQ(stat("b.gz", &was), 0);
         const std::string other = gzip(event_data(250000, 41), 0);
         ASSERT_EQ(other.size(), b_gz.size());
         std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the change time moves on
         d.write("b.gz", other);
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, "b.gz", times, 0), 0);
         // Only the change time tells.
         ASSERT_EQ(stat("b.gz", &now), 0);
         ASSERT_TRUE(now.st_ino == was.st_ino && now.st_size == was.st_size &&
                     now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec);
         ASSERT_FALSE(now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
       }, false},
  };
  const ThreadsSetting threads("4");
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.what);
    dir.write("a.gz", gzip(a));
    dir.write("b.gz", b_gz);
    dir.write("c.gz", gzip(c));
    dir.write("disc.info", "3 a.gz 4096 b.gz 4096 c.gz 4096");
    const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
    Transcript got;
    {
      Session session(disc::kTraceBit);
      int new_file = 0;
      const std::string first(session.source().get_block(&new_file), 4096);
      ASSERT_TRUE(wait_for_decoded(before.decoded + 2)) << "b.gz and c.gz were not decoded ahead";
      c_.change(dir);
      got = read_rest(session, first);
    }
    const disc::EntriesAheadCounts after = disc::entries_ahead_counts();
    EXPECT_EQ(after.used - before.used, c_.b_used ? 2u : 1u);  // c.gz always
    EXPECT_EQ(after.dropped - before.dropped, c_.b_used ? 0u : 1u);
    expect_same(got, read_in_hosts_thread());
  }
}

// A file that is missing at the worker's look, and made before the host
// arrives, is read as it is then; an entry that is not a regular file is
// never opened ahead.
TEST_F(EntriesAheadTest, FilesMadeLaterOrNotRegularAreReadInOrder) {
  const std::string a = event_data(300000, 41), b = event_data(250000, 42);
  dir.write("a.gz", gzip(a));
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.gz").c_str(), 0600), 0);
  dir.write("disc.info", "4 a.gz 4096 late.gz 4096 fifo.gz 4096 a.gz 4096");
  const ThreadsSetting threads("4");
  const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
  Transcript got;
  {
    Session session(disc::kTraceBit);
    int new_file = 0;
    const std::string first(session.source().get_block(&new_file), 4096);
    ASSERT_TRUE(wait_for_decoded(before.decoded + 1)) << "the second a.gz was not decoded ahead";
    dir.write("late.gz", gzip(b));
    ASSERT_EQ(unlink((dir.path() + "/fifo.gz").c_str()), 0);  // the host finds it not present
    got = read_rest(session, first);
  }
  const disc::EntriesAheadCounts after = disc::entries_ahead_counts();
  EXPECT_EQ(after.decoded - before.decoded, 1u);  // the fifo was not opened: its writer-less open would block
  EXPECT_EQ(after.used - before.used, 1u);
  expect_same(got, read_in_hosts_thread());
}

// A list that is a pipe is read by the host alone: a second reader of it
// would take entries from the host.
TEST_F(EntriesAheadTest, AListThatIsAPipeIsReadByTheHostAlone) {
  const std::string a = event_data(300000, 51);
  dir.write("a.gz", gzip(a));
  ASSERT_EQ(mkfifo((dir.path() + "/disc.info").c_str(), 0600), 0);
  const ThreadsSetting threads("4");
  std::thread writer([this] {
    FILE* list = std::fopen((dir.path() + "/disc.info").c_str(), "w");
    if (!list) return;
    std::fputs("3 a.gz 4096\n", list);
    std::fflush(list);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::fputs("a.gz 4096\na.gz 4096\n", list);
    std::fclose(list);
  });
  Session session(0);
  const Transcript got = read_rest(session, "");
  writer.join();
  EXPECT_EQ(got.out, msg::opened("a.gz") + msg::opened("a.gz") + msg::opened("a.gz"));
  EXPECT_TRUE(got.data == a.substr(0, a.size() / 4096 * 4096) + a.substr(0, a.size() / 4096 * 4096) +
                              a.substr(0, a.size() / 4096 * 4096));
}

// The files in memory that entries were copied into, open in this process.
int entry_copies_open() {
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char path[64], target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::string(target).find("disc-entry") != std::string::npos) ++open;
  }
  return open;
}

// Memory kept for the next entries' copies is given back once no entry
// is left to decode ahead: the entries after may want it.
TEST_F(EntriesAheadTest, NothingIsKeptOnceNoEntryIsLeftToDecodeAhead) {
  const ThreadsSetting threads("4");
  std::string list = "7";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "e" + std::to_string(i) + ".gz";
    dir.write(name, gzip(event_data(1000000, 90 + i)));
    list += " " + name + " 4096";
  }
  dir.write("z.txt", std::string(4 << 20, 'x'));
  dir.write("disc.info", list + " z.txt 4096");
  const disc::EntriesAheadCounts before = disc::entries_ahead_counts();
  Session session(disc::kTraceBit);
  int new_file = 0, entry = -1, most_open = 0;
  for (long block = 0; session.source().get_block(&new_file); ++block) {
    if (new_file) {
      ++entry;
      new_file = 0;
      if (entry == 0) {
        ASSERT_TRUE(wait_for_decoded(before.decoded + 4)) << "the entries after the first were not decoded ahead";
      }
    }
    if (entry == 6 && block % 64 == 0) most_open = std::max(most_open, entry_copies_open());
  }
  EXPECT_EQ(entry, 6);
  // The four decoded before the host went on; the last may be read in
  // order on a loaded machine.
  EXPECT_GE(disc::entries_ahead_counts().used, before.used + 4);
  EXPECT_EQ(most_open, 0) << "copies' files still open while the host reads the last entry, which is plain";
}

}  // namespace
}  // namespace disc_test
