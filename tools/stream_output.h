// disc-host -o: where the delivered stream goes.  A regular file FILE is
// written as FILE.partial and renamed FILE once the run has ended, so
// that a FILE is never a stream cut short (by a signal, a failed write, a
// SIGKILL); a run cut short leaves FILE.partial, the blocks delivered so
// far.  "-" is standard output, and the module's messages, which go to
// standard output, then go to standard error, so that no message is ever
// mixed into the stream.
#ifndef DISC_STREAM_OUTPUT_H
#define DISC_STREAM_OUTPUT_H

#include <cstdio>
#include <string>

namespace disc_host {

class StreamOutput {
 public:
  StreamOutput() = default;
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  // Opens `path`, absolute, or "-" for standard output, as which a path
  // naming standard output's own file (/dev/stdout) is taken too.  A
  // FILE of an earlier run is removed.  Returns 0, or the exit status of
  // the failure (2: standard output is a terminal, or standard error's
  // file too; 1: it cannot be written) with *message saying it.
  int open(const std::string& path, std::string* message);
  bool is_open() const { return file_ != nullptr; }
  bool to_standard_output() const { return to_stdout_; }

  // Writes `size` bytes of `data`; false, with errno set, when they cannot
  // be written.
  bool write(const char* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }

  // Ends a run that went to its end: the stream closed and, for a file,
  // the partial file renamed to its name.  False, with *message saying why,
  // when that fails.
  bool finish(std::string* message);
  // Ends a run cut short: the stream closed, the partial file kept.
  void abandon();

  // What is being written: the path given, and the partial file's path
  // ("" when the stream goes elsewhere than to a regular file).
  const std::string& path() const { return path_; }
  const std::string& partial() const { return partial_; }

 private:
  FILE* file_ = nullptr;
  bool to_stdout_ = false;
  std::string path_, partial_;
};

}  // namespace disc_host

#endif
