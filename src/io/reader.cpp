/*
 * Presents a PlainFile as a Reader and recognises gzip names.
 */
#include "io/reader.h"

#include <cstring>
#include <new>

namespace disc {
namespace {

class PlainReader final : public Reader {
 public:
  explicit PlainReader(PlainFile&& file) : file_(std::move(file)) {}
  size_t read(char* out, size_t n) override { return file_.read(out, n); }
  const char* error() const override { return file_.error() ? std::strerror(file_.error()) : nullptr; }
  // Bytes copied before a read error still count.
  bool error_drops_read() const override { return false; }
  int fd() const override { return file_.fd(); }
  void watch(ReadProgress* progress) override { file_.watch(progress); }

 private:
  PlainFile file_;
};

}  // namespace

bool marks_gzip(const char* name) {
  const char* ext = std::strrchr(name, '.');
  // "a.gz2" matches; "a.gz.txt" and "a.Gz" do not.
  return ext && (std::strncmp(ext, ".gz", 3) == 0 || std::strncmp(ext, ".GZ", 3) == 0);
}

std::unique_ptr<Reader> open_plain_reader(PlainFile& plain) {
  // When allocation fails the constructor never runs, so `plain` keeps its descriptor and the
  // caller can still close it.
  return std::unique_ptr<Reader>(new (std::nothrow) PlainReader(std::move(plain)));
}

}  // namespace disc
