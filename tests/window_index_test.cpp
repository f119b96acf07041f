// The window index: built from an in-order walk of real gzip files, its
// checkpoints decoded from; written, read back, and refused whenever it or
// its file is not what it claims; the directory's housekeeping.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "index/index_file.h"
#include "index/index_store.h"
#include "index_walker.h"
#include "test_support.h"
#include "text_data.h"

namespace {

using disc::FileIdentity;
using disc::IndexError;
using disc::WindowIndex;
using Code = disc::IndexError::Code;

// Distance in compressed bytes (65536) between checkpoints for most tests here, small enough that
// files of a few megabytes get several checkpoints a member.
constexpr uint64_t kSmallStep = 64 << 10;

// Members of event data, text, an empty one and a small one, one after another.
std::string several_members() {
  // The empty third member takes up file bytes but gives no output, so the fourth begins at the
  // same output offset as the third while starting later in the file.
  return disc_test::gzip(disc::event_data(3 << 20, 7), 6) + disc_test::gzip(disc::prose_data(2 << 20, 3), 9) +
         disc_test::gzip("", 6) + disc_test::gzip(disc::log_data(70000, 5), 1, true);
}

// Takes the identity of the file as it is at the call, so a second call after a change can give
// another one; Indexed::load depends on that. A failure is recorded by EXPECT and the function
// still returns, as a function with a result can't use ASSERT.
FileIdentity identity(const std::string& path) {
  FileIdentity id;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(disc::identity_of(fd, path, &id));
  close(fd);
  return id;
}

// Whether every span of `index` matches the file at `path`.
bool all_spans_match(const std::string& path, const WindowIndex& index) {
  // Stops at the first span that fails. A file that can't be opened counts as no match, while an
  // index without checkpoints matches any file that opens.
  const int fd = open(path.c_str(), O_RDONLY);
  bool all = fd >= 0;
  for (size_t k = 0; all && k < index.checkpoints.size(); ++k) all = disc::span_matches(fd, index, k);
  if (fd >= 0) close(fd);
  return all;
}

// Recomputes the CRC-32 over all but the last four bytes and stores it there, lowest byte first:
// 0x11223344 becomes 44 33 22 11. A patched index then passes the checksum and must be refused for
// the patched field itself. `bytes` must hold at least four bytes, or the length wraps.
std::string reseal(std::string bytes) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size() - 4));
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

// A data file in a scratch directory, with an empty index directory beside it and the index built
// in memory. Nothing is saved by the constructor: each test calls save_index itself. `walk.index`
// can be unset if the walk gave no index, so tests assert it before use. `scratch` comes first
// because the paths are made from it, and it is destroyed last.
struct Indexed {
  disc_test::ScratchDir scratch;
  std::string path;
  std::string file;
  std::string dir;
  disc_test::IndexWalk walk;
  explicit Indexed(const std::string& bytes, uint64_t step = kSmallStep) : file(bytes) {
    path = scratch.path() + "/data.gz";
    scratch.write("data.gz", file);
    dir = scratch.path() + "/index";
    mkdir(dir.c_str(), 0755);
    walk = disc_test::walk_gzip(file, identity(path), step);
  }
  // Named from the identity taken at construction, so it still finds the saved index after the
  // data file was changed or replaced. Needs `walk.index` to be set.
  std::string index_path() const { return dir + "/" + disc::index_file_name(walk.index->identity); }
  // Takes the data file's identity anew on each call, which is how a change made after the save
  // comes to light.
  std::optional<WindowIndex> load(IndexError* error) const { return disc::load_index(dir, identity(path), error); }
};

TEST(WindowIndex, CheckpointsDecodeToTheFilesOutput) {
  struct Case {
    const char* name;
    std::string file;
    uint64_t step;
    size_t lookahead;
    bool some_by_crc = false;  // every other piece of bytes given by its CRC-32
  };
  const std::vector<Case> cases = {
      {"members of every kind, input well ahead", several_members(), kSmallStep, 100000},
      {"input given just as far as needed", several_members(), kSmallStep, 0},
      {"input given just as far as needed, every other piece by its CRC-32", several_members(), kSmallStep, 0, true},
      {"small blocks, a step of one byte, every other piece by its CRC-32",
       disc_test::gzip(disc::record_data(300000, 2), 6, false, 1), 1, 5000, true},
      {"small blocks, a step of one byte", disc_test::gzip(disc::record_data(300000, 2), 6, false, 1), 1, 5000},
      {"incompressible data: stored blocks", disc_test::noise(400000, 9), kSmallStep, 100000},
      {"one member, the default step", disc_test::gzip(disc::event_data(1 << 20, 1)), disc::kIndexStep, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case holds either a finished gzip file or plain data to compress here, told apart by
    // gzip's first magic byte. Plain data in the table must therefore not begin with 0x1f.
    const std::string file = c.file[0] == '\x1f' ? c.file : disc_test::gzip(c.file, 6);
    disc_test::ScratchDir scratch;
    scratch.write("f.gz", file);
    const disc_test::IndexWalk walk =
        disc_test::walk_gzip(file, identity(scratch.path() + "/f.gz"), c.step, c.lookahead, 0, false, c.some_by_crc);
    ASSERT_TRUE(walk.index) << walk.error.message;
    const WindowIndex& index = *walk.index;
    // Running totals over the members: each must start where the one before ended, and its
    // checkpoints' file offsets must be the output of all earlier members plus their own offset in
    // the member.
    uint64_t next_start = 0, file_out = 0;
    for (const disc::IndexMember& member : index.members) {
      EXPECT_EQ(member.start, next_start);
      EXPECT_EQ(index.checkpoints[member.first].member_out, 0u);
      EXPECT_EQ(index.checkpoints[member.first].span_begin, member.start);
      EXPECT_EQ(index.checkpoints[member.first + member.count - 1].span_end, member.end);
      for (size_t k = member.first; k < member.first + member.count; ++k) {
        const disc::Checkpoint& point = index.checkpoints[k];
        EXPECT_EQ(point.file_out, file_out + point.member_out);
        // A member's first checkpoint stands at its start however near the last one is, so only
        // later ones are held to the spacing. Either distance is enough: with a step of 65536 and
        // the last checkpoint at bit 80 (byte 10), the next belongs at byte 65546 or later, unless
        // enough output came first, as with data that compresses very well.
        if (k > member.first) {
          const disc::Checkpoint& last = index.checkpoints[k - 1];
          EXPECT_TRUE(point.bit / 8 >= last.bit / 8 + c.step || point.member_out >= last.member_out + disc::kIndexOutputStep);
        }
        EXPECT_TRUE(disc_test::decodes_from(file, index, k, walk.output)) << "checkpoint " << k;
      }
      next_start = member.end;
      file_out += member.out_size;
    }
    // The members' sizes must add up to the whole output, so none of it lies outside a member.
    EXPECT_EQ(file_out, walk.output.size());
    EXPECT_TRUE(all_spans_match(scratch.path() + "/f.gz", index));
    if (c.step == kSmallStep && c.file.size() > (4 << 20)) {
      EXPECT_EQ(index.members.size(), 4u);
      EXPECT_GT(index.checkpoints.size(), 10u);
    }
  }
}

TEST(WindowIndex, NoIndexFromAReadThatWasNotWholeAndClean) {
  const std::string file = several_members();
  // A blank identity will do, since no index is expected and nothing is saved or looked up by it.
  const FileIdentity id{};
  EXPECT_FALSE(disc_test::walk_gzip(file, id, kSmallStep, 100000, 2).index) << "the second member's trailer";
  EXPECT_FALSE(disc_test::walk_gzip(file, id, kSmallStep, 100000, 0, true).index) << "the last member not ended";
  EXPECT_FALSE(disc_test::walk_gzip(file.substr(0, file.size() / 2), id, kSmallStep).index) << "a cut file";

  const unsigned char window[disc::kWindowSize] = {};
  const std::string bytes(file.substr(0, 200000));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture and get the data and the window
    // as arguments.
    void (*calls)(disc::IndexBuilder&, const unsigned char* data, const unsigned char* window);
  };
  const std::vector<Case> cases = {
      {"nothing read", [](disc::IndexBuilder&, const unsigned char*, const unsigned char*) {}},
      {"a member begun mid-output",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char* w) {
         // Bit 80 is byte 10, just past a gzip header without optional fields. The position is
         // fine; the output offset of 10 is not, as a member's first checkpoint must be at 0.
         b.input(d, 1000);
         b.checkpoint(80, 10, w, 10);
       }},
      {"a window of the wrong size",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char* w) {
         b.input(d, 1000);
         b.checkpoint(80, 0, w, 0);
         // Bit 4000 is byte 500, within the 1000 given, so only the window is at fault: after
         // 40000 bytes of output a full one is due, not 100 bytes.
         b.checkpoint(4000, 40000, w, 100);
       }},
      {"a checkpoint before the last",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char* w) {
         b.input(d, 100000);
         b.checkpoint(80, 0, w, 0);
         b.checkpoint(9000, 50000, w, disc::kWindowSize);
         // The output goes on from 50000 to 60000 but the bit goes back from 9000 to 8000; both
         // lie within the input given, so the order alone is refused.
         b.checkpoint(8000, 60000, w, disc::kWindowSize);
       }},
      {"a checkpoint past the bytes given",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char* w) {
         b.input(d, 1000);
         b.checkpoint(80, 0, w, 0);
         // Bit 40000 is byte 5000, while only 1000 bytes of input were given.
         b.checkpoint(8 * 5000, 50000, w, disc::kWindowSize);
       }},
      {"an end with no member begun",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char*) {
         b.input(d, 1000);
         b.member_end({0, 0, 0, 0, 1000});
       }},
      {"an end whose ISIZE does not match",
       [](disc::IndexBuilder& b, const unsigned char* d, const unsigned char* w) {
         b.input(d, 1000);
         b.checkpoint(80, 0, w, 0);
         // The two 5s agree and the 7 and 8 do not, so a single mismatch must be enough to refuse
         // the index.
         b.member_end({5, 7, 5, 8, 1000});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, as a refusal has to last: the calls report nothing, and the
    // fault must still be known when finish is called.
    disc::IndexBuilder builder(id, 1, disc_test::read_back_from(bytes));
    c.calls(builder, data, window);
    IndexError error;
    EXPECT_FALSE(builder.finish(&error));
    EXPECT_EQ(error.code, Code::kNotBuilt);
    EXPECT_FALSE(error.message.empty());
  }
}

TEST(WindowIndex, WrittenAndReadBackTheSame) {
  const Indexed fixture(several_members());
  ASSERT_TRUE(fixture.walk.index);
  IndexError error;
  ASSERT_TRUE(disc::save_index(fixture.dir, *fixture.walk.index, &error)) << error.message;
  const std::optional<WindowIndex> loaded = fixture.load(&error);
  ASSERT_TRUE(loaded) << error.message;
  // Comparing the encodings covers all that is written to the file in one step; the loop below
  // compares offsets and spans directly, which would also show a value that the encoding leaves
  // out.
  EXPECT_EQ(disc::encode_index(*loaded), disc::encode_index(*fixture.walk.index));
  ASSERT_EQ(loaded->checkpoints.size(), fixture.walk.index->checkpoints.size());
  for (size_t k = 0; k < loaded->checkpoints.size(); ++k) {
    const disc::Checkpoint& a = loaded->checkpoints[k];
    const disc::Checkpoint& b = fixture.walk.index->checkpoints[k];
    EXPECT_EQ(a.file_out, b.file_out);
    EXPECT_EQ(a.span_begin, b.span_begin);
    EXPECT_EQ(a.span_end, b.span_end);
    EXPECT_TRUE(disc_test::decodes_from(fixture.file, *loaded, k, fixture.walk.output));
  }
  const std::string name = disc::index_file_name(loaded->identity);
  EXPECT_TRUE(disc::is_index_file_name(name));
  // Everything before the last four characters is a lowercase hex digit and the extension starts
  // with something else: in a name of 48 digits and ".wix", the first other character is at 48,
  // which is 52 - 4.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), name.size() - 4) << name;
}

// The data file changed, or the index is of another, or damaged: each gives
// no index, or one whose span checks fail, never a wrong window used.
TEST(WindowIndex, StaleOrBrokenIndexesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const Indexed&)> change;  // after the index is saved
    Code code;                       // kNone: loads, but a span fails
  };
  // The times are read before the write and put back after it. utimensat can't set the ctime, so
  // size and mtime look untouched while the file's status has still changed, and the identity has
  // to notice.
  const auto rewrite_keeping_mtime = [](const Indexed& f, const std::string& bytes) {
    struct stat st;
    stat(f.path.c_str(), &st);
    disc_test::write_file(f.path, bytes);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, f.path.c_str(), times, 0);
  };
  // With `sealed` the checksum is made right again, so the refusal must come from the patched
  // field. Without it the checksum is wrong too.
  const auto patch_index = [](const Indexed& f, size_t at, char value, bool sealed) {
    std::string bytes = disc_test::read_file(f.index_path());
    bytes[at] = value;
    disc_test::write_file(f.index_path(), sealed ? reseal(bytes) : bytes);
  };
  // The expected codes also fix the order of the checks: the patched first byte is not resealed,
  // yet must give kMagic and not kChecksum.
  const std::vector<Case> cases = {
      {"rewritten, same size and mtime",
       [&](const Indexed& f) { rewrite_keeping_mtime(f, disc_test::with_byte(f.file, f.file.size() / 2, 'x')); }, Code::kIdentity},
      {"appended to", [](const Indexed& f) { disc_test::write_file(f.path, f.file + f.file); }, Code::kIdentity},
      {"truncated", [](const Indexed& f) { truncate(f.path.c_str(), 1000); }, Code::kIdentity},
      {"an older layout", [&](const Indexed& f) { patch_index(f, 8, 0, true); }, Code::kVersion},
      {"not an index", [&](const Indexed& f) { patch_index(f, 0, 'X', false); }, Code::kMagic},
      {"a byte damaged", [&](const Indexed& f) { patch_index(f, 200, '\x55', false); }, Code::kChecksum},
      {"flags unknown", [&](const Indexed& f) { patch_index(f, 12, 1, true); }, Code::kMalformed},
      {"more members than records", [&](const Indexed& f) { patch_index(f, 64, 9, true); }, Code::kMalformed},
      {"a member's start moved", [&](const Indexed& f) { patch_index(f, 72, 1, true); }, Code::kMalformed},
      {"another file's index", [](const Indexed& f) {
         // The same bytes under a new inode take the data file's place, and the index is renamed
         // to what the new identity asks for. The load thus finds a file, and must refuse it by
         // the identity stored inside instead of reporting it missing.
         const std::string index = f.index_path();
         disc_test::write_file(f.path + ".other", f.file);
         rename((f.path + ".other").c_str(), f.path.c_str());
         rename(index.c_str(), (f.dir + "/" + disc::index_file_name(identity(f.path))).c_str());
       }, Code::kIdentity},
      {"the index's file removed", [](const Indexed& f) { unlink(f.index_path().c_str()); }, Code::kMissing},
  };
  // Each case gets its own fixture, because the changes spoil the data file or the index for any
  // later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Indexed fixture(several_members());
    ASSERT_TRUE(fixture.walk.index);
    IndexError error;
    ASSERT_TRUE(disc::save_index(fixture.dir, *fixture.walk.index, &error));
    c.change(fixture);
    EXPECT_FALSE(fixture.load(&error));
    EXPECT_EQ(error.code, c.code) << error.message;
  }

  // Bytes changed under an identity that did not change (a store through a
  // shared mapping, a clock set back): the index loads, the span check
  // finds it.
  const Indexed fixture(several_members());
  IndexError error;
  ASSERT_TRUE(disc::save_index(fixture.dir, *fixture.walk.index, &error));
  const std::optional<WindowIndex> loaded = fixture.load(&error);
  ASSERT_TRUE(loaded);
  // A byte 100 into the fourth checkpoint's span. The index was loaded before the write, so the
  // new identity plays no part and only the span check can see the flipped bit.
  const size_t damaged_at = static_cast<size_t>(loaded->checkpoints[3].span_begin + 100);
  disc_test::write_file(fixture.path, disc_test::with_byte(fixture.file, damaged_at, fixture.file[damaged_at] ^ 4));
  const int fd = open(fixture.path.c_str(), O_RDONLY);
  // Span 3 must fail, and span 2 as well if it reaches past the damaged byte, since neighbouring
  // spans may overlap. All others must still match.
  for (size_t k = 0; k < loaded->checkpoints.size(); ++k)
    EXPECT_EQ(disc::span_matches(fd, *loaded, k), k != 3 && !(k == 2 && loaded->checkpoints[2].span_end > damaged_at))
        << "checkpoint " << k;
  // One past the last checkpoint must give false, not a read beyond the vector.
  EXPECT_FALSE(disc::span_matches(fd, *loaded, loaded->checkpoints.size()));
  close(fd);
}

TEST(WindowIndex, CutOrFlippedAnywhereGivesNoIndex) {
  const Indexed fixture(disc_test::gzip(disc::log_data(100000, 1)) + disc_test::gzip(disc::event_data(60000, 2)),
                        8 << 10);
  ASSERT_TRUE(fixture.walk.index);
  const std::string bytes = disc::encode_index(*fixture.walk.index);
  const FileIdentity id = fixture.walk.index->identity;
  // The intact bytes must decode first, or the refusals below would prove nothing.
  ASSERT_TRUE(disc::decode_index(bytes, id, nullptr));
  for (size_t length = 0; length < bytes.size(); ++length) {
    IndexError error;
    ASSERT_FALSE(disc::decode_index(bytes.substr(0, length), id, &error)) << "cut at " << length;
    ASSERT_NE(error.code, Code::kNone);
  }
  // Flips one bit in each byte, moving through the bit positions: bit 0 of byte 0, bit 1 of byte
  // 1, bit 0 again of byte 8. A CRC-32 finds any single flipped bit, and the stored checksum's own
  // bytes are covered too.
  for (size_t at = 0; at < bytes.size(); ++at)
    ASSERT_FALSE(disc::decode_index(disc_test::with_byte(bytes, at, static_cast<char>(bytes[at] ^ (1 << at % 8))), id,
                                    nullptr))
        << "a bit of byte " << at;
}

TEST(WindowIndex, TheDirectoryKeepsToItsLimitAndTouchesOnlyItsFiles) {
  const Indexed fixture(disc_test::gzip(disc::event_data(200000, 1)), 16 << 10);
  // Near misses of an index's name: another extension, uppercase digits, a suffix after the
  // extension. At 5000 bytes each they would push the directory over the limit if they were
  // counted.
  const std::string foreign[] = {"notes.txt", std::string(48, 'a') + ".wiz", std::string(48, 'A') + ".wix",
                                 std::string(48, 'a') + ".wix.0123.tmp"};
  for (const std::string& name : foreign) disc_test::write_file(fixture.dir + "/" + name, std::string(5000, 'n'));
  // Three indexes, oldest first by mtime.
  std::vector<std::string> names;
  WindowIndex index = *fixture.walk.index;
  const size_t size = disc::encode_index(index).size();
  IndexError error;
  for (int i = 0; i < 3; ++i) {
    // A new inode gives each copy its own file name. The mtimes are then set to 1000, 1001 and
    // 1002 seconds, as saves this close together could otherwise share one and leave the oldest
    // undecided.
    index.identity.inode += 1;
    ASSERT_TRUE(disc::save_index(fixture.dir, index, &error));
    names.push_back(fixture.dir + "/" + disc::index_file_name(index.identity));
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    utimensat(AT_FDCWD, names.back().c_str(), times, 0);
  }
  // Three files of `size` bytes against a limit of two, so removing the oldest is just enough.
  ASSERT_TRUE(disc::trim_index_dir(fixture.dir, 2 * size, &error));
  EXPECT_NE(access(names[0].c_str(), F_OK), 0) << "the oldest removed";
  EXPECT_EQ(access(names[1].c_str(), F_OK), 0);
  EXPECT_EQ(access(names[2].c_str(), F_OK), 0);
  for (const std::string& name : foreign) EXPECT_EQ(access((fixture.dir + "/" + name).c_str(), F_OK), 0) << name;
  ASSERT_TRUE(disc::trim_index_dir(fixture.dir, 0, &error));
  EXPECT_NE(access(names[2].c_str(), F_OK), 0);

  // A directory that does not exist, and a regular file in a directory's place.
  for (const std::string& dir : {fixture.dir + "/none", fixture.path}) {
    error = {};
    EXPECT_FALSE(disc::save_index(dir, index, &error));
    EXPECT_EQ(error.code, Code::kDirectory);
    EXPECT_FALSE(error.message.empty());
  }
}

TEST(WindowIndex, ReadersSeeNoIndexOrAWholeOneWhileTwoWrite) {
  const Indexed fixture(several_members(), 16 << 10);
  ASSERT_TRUE(fixture.walk.index);
  const std::string expected = disc::encode_index(*fixture.walk.index);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child leaves by _exit, so it neither runs the rest of the tests nor destroys its copy of
    // the fixture, which would act on the directory the parent is still using. Status 1 tells the
    // parent that a save failed.
    if (writer == 0) {
      IndexError error;
      for (int i = 0; i < 60; ++i)
        if (!disc::save_index(fixture.dir, *fixture.walk.index, &error)) _exit(1);
      _exit(0);
    }
    writers.push_back(writer);
  }
  int whole = 0;
  while (!writers.empty()) {
    IndexError error;
    const std::optional<WindowIndex> loaded = fixture.load(&error);
    if (loaded) {
      ++whole;
      EXPECT_EQ(disc::encode_index(*loaded), expected);
    } else {
      // Before the first save is complete there may be no index. Any other code would mean that a
      // reader saw a half-written one.
      EXPECT_EQ(error.code, Code::kMissing) << error.message;
    }
    // Collects ended writers without waiting, so that loads go on while the others write. The
    // erase shifts the later entries, hence the break; another one that has ended is found on the
    // next round.
    for (size_t w = 0; w < writers.size(); ++w) {
      int status = 0;
      if (waitpid(writers[w], &status, WNOHANG) != writers[w]) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
      writers.erase(writers.begin() + static_cast<long>(w));
      break;
    }
  }
  IndexError error;
  EXPECT_TRUE(fixture.load(&error)) << "the last writer's index stays";
  EXPECT_GT(whole, 0);
}

}  // namespace
