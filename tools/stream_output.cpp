#include "stream_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace disc_host {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string reason() { return std::strerror(errno); }

}  // namespace

int StreamOutput::open(const std::string& path, std::string* message) {
  path_ = path;
  struct stat out{}, err{}, st{};
  const bool out_open = fstat(1, &out) == 0;
  const bool exists = path != "-" && stat(path.c_str(), &st) == 0;
  // /dev/stdout, /proc/self/fd/1, or the file standard output goes to:
  // written there as "-" is, not opened again (and truncated) as a file.
  to_stdout_ = path == "-" || (exists && out_open && same_file(st, out) && (!S_ISCHR(st.st_mode) || isatty(1)));
  if (to_stdout_) {
    if (!out_open) {
      *message = "cannot write the stream to standard output: " + reason();
      return 1;
    }
    if (isatty(1)) {
      *message = "-o " + path + ": standard output is a terminal: send the stream to a file or a pipe";
      return 2;
    }
    if (fstat(2, &err) == 0 && same_file(out, err) && !S_ISCHR(out.st_mode)) {
      *message = "-o " + path + ": standard error goes to the same file as standard output, so the module's "
                 "messages would be mixed into the stream: send standard error elsewhere";
      return 2;
    }
    // The stream keeps standard output's file; standard output becomes
    // standard error's, for the module's messages.
    const int stream = dup(1);
    if (stream < 0 || dup2(2, 1) < 0 || !(file_ = fdopen(stream, "wb"))) {
      *message = "cannot write the stream to standard output: " + reason();
      return 1;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    return 0;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *message = "cannot write " + path + ": " + std::strerror(EISDIR);
    return 1;
  }
  if (exists && !S_ISREG(st.st_mode)) {  // a FIFO, /dev/null: written as it is
    if (!(file_ = std::fopen(path.c_str(), "wb"))) {
      *message = "cannot write " + path + ": " + reason();
      return 1;
    }
    return 0;
  }
  // A regular file, or none yet: FILE.partial until the end.  The name a
  // symbolic link points to is the file replaced.
  char resolved[PATH_MAX];
  const std::string target = exists && realpath(path.c_str(), resolved) ? resolved : path;
  partial_ = target + ".partial";
  if (exists && unlink(target.c_str()) != 0) {
    *message = "cannot replace " + target + ": " + reason();
    return 1;
  }
  if (!(file_ = std::fopen(partial_.c_str(), "wb"))) {
    *message = "cannot write " + partial_ + ": " + reason();
    partial_.clear();
    return 1;
  }
  path_ = target;
  return 0;
}

bool StreamOutput::finish(std::string* message) {
  FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    *message = "cannot write " + (partial_.empty() ? path_ : partial_) + ": " + reason();
    return false;
  }
  if (!partial_.empty() && std::rename(partial_.c_str(), path_.c_str()) != 0) {
    *message = "cannot rename " + partial_ + " to " + path_ + ": " + reason();
    return false;
  }
  partial_.clear();
  return true;
}

void StreamOutput::abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace disc_host
