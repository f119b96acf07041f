// Text-like test data of three kinds, each deterministic for a seed, so that
// the benchmark can regenerate what it measures instead of reading files of
// the machine it runs on.  At gzip's default level they compress about:
//   record_data  CSV records of a measurement run         2.4:1
//   log_data     a server's log lines                      12:1
//   prose_data   English-like prose, words Zipf-distributed 5:1
#ifndef DISC_TEXT_DATA_H
#define DISC_TEXT_DATA_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace disc {

// A small linear congruential generator: the same numbers on every
// machine, which the C++ library's distributions do not promise.
class TextRandom {
 public:
  explicit TextRandom(unsigned seed) : state_(seed * 2654435761u + 1) {}
  // A number from 0 to n - 1 (n at most 2^24).
  unsigned below(unsigned n) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % n;
  }

 private:
  uint32_t state_;
};

// CSV records: a row number, a time that advances by irregular steps, one
// of 1000 sensors, four readings with random low digits, a status and a
// random event tag.
inline std::string record_data(size_t bytes, unsigned seed) {
  static const char* const kStatus[] = {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "warn", "ok", "retry"};
  TextRandom random(seed);
  std::string data;
  data.reserve(bytes + 160);
  data += "row,time,sensor,temperature,pressure,current,energy,status,event\n";
  char line[160];
  unsigned long long ms = 1700000000000ULL;
  for (unsigned row = 0; data.size() < bytes; ++row) {
    ms += 1 + random.below(4000);
    const unsigned sensor = random.below(1000), degrees = 20 + random.below(4), millidegrees = random.below(1000);
    const unsigned hpa = 1010 + random.below(8), millihpa = random.below(1000), current = random.below(100000);
    const unsigned joules = random.below(1000000), microjoules = random.below(1000000);
    const char* status = kStatus[random.below(10)];
    const unsigned tag = random.below(1u << 24);
    const int n = std::snprintf(line, sizeof line, "%u,%llu.%03llu,sensor-%03u,%u.%03u,%u.%03u,-0.%05u,%u.%06u,%s,%06x\n",
                                row, ms / 1000, ms % 1000, sensor, degrees, millidegrees, hpa, millihpa, current, joules,
                                microjoules, status, tag);
    data.append(line, static_cast<size_t>(n));
  }
  data.resize(bytes);
  return data;
}

// Log lines: a time that advances slowly, a level, a component and one of a
// few message templates with small numbers in them.
inline std::string log_data(size_t bytes, unsigned seed) {
  static const char* const kLevels[] = {"INFO", "INFO", "INFO", "INFO", "INFO", "INFO", "DEBUG", "WARN"};
  static const char* const kComponents[] = {"reader", "scheduler", "storage", "network", "cache", "auth"};
  static const char* const kMessages[] = {
      "request completed status=200 bytes=%u",
      "connection accepted from 10.0.%u.17",
      "cache hit for key run/%u",
      "job %u queued",
      "flushed %u pages to disk",
      "session renewed user=operator%u",
      "retrying in %u ms",
      "checkpoint written generation=%u",
  };
  TextRandom random(seed);
  std::string data;
  data.reserve(bytes + 200);
  char message[96], line[200];
  unsigned seconds = 0;
  while (data.size() < bytes) {
    seconds += random.below(8) == 0;
    // One draw per statement: the order of a call's arguments is not fixed.
    const char* level = kLevels[random.below(8)];
    const char* component = kComponents[random.below(6)];
    const char* form = kMessages[random.below(8)];
    std::snprintf(message, sizeof message, form, random.below(16));
    const int n = std::snprintf(line, sizeof line, "2024-05-%02u %02u:%02u:%02u %-5s [%s] %s\n", 1 + seconds / 86400 % 28,
                                seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, level, component, message);
    data.append(line, static_cast<size_t>(n));
  }
  data.resize(bytes);
  return data;
}

// Prose: words made of English-like syllables, drawn with Zipf's law from
// a vocabulary of 3000 (short ones the most common) and from a few hundred
// stock phrases, in sentences with commas and full stops,
// lines wrapped at 72 columns and paragraphs parted by blank lines.
inline std::string prose_data(size_t bytes, unsigned seed) {
  static const char* const kOnsets[] = {"", "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "w",
                                        "th", "st", "pr", "tr", "ch"};
  static const char* const kNuclei[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai"};
  static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "l", "nd", "ng", "st"};
  constexpr unsigned kWords = 3000, kPhrases = 400;
  TextRandom random(seed);
  std::vector<std::string> words(kWords);
  for (unsigned i = 0; i < kWords; ++i) {
    const unsigned syllables = i < 40 ? 1 : 2 + (i >= 400) + random.below(2);  // common words are short
    for (unsigned s = 0; s < syllables; ++s) {
      words[i] += kOnsets[random.below(20)];
      words[i] += kNuclei[random.below(8)];
      words[i] += kCodas[random.below(10)];
    }
  }
  // Cumulative weights 1/rank, scaled to integers, searched by bisection.
  std::vector<unsigned> cumulative(kWords);
  double sum = 0;
  for (unsigned i = 0; i < kWords; ++i) sum += std::pow(i + 1.0, -1.2);
  double running = 0;
  for (unsigned i = 0; i < kWords; ++i) {
    running += std::pow(i + 1.0, -1.2);
    cumulative[i] = static_cast<unsigned>(std::lround(running / sum * ((1u << 24) - 1)));
  }
  auto draw = [&] {
    const unsigned x = random.below(1u << 24);
    unsigned low = 0, high = kWords - 1;
    while (low < high) {
      const unsigned mid = (low + high) / 2;
      if (cumulative[mid] <= x) low = mid + 1; else high = mid;
    }
    return low;
  };
  // Stock phrases, as documentation repeats its wording.
  std::vector<std::string> phrases(kPhrases);
  for (std::string& phrase : phrases)
    for (unsigned n = 3 + random.below(5); n > 0; --n) phrase += (phrase.empty() ? "" : " ") + words[draw()];
  std::string data;
  data.reserve(bytes + 160);
  size_t column = 0;
  unsigned sentence_left = 0, paragraph_left = 4 + random.below(6);
  while (data.size() < bytes) {
    std::string word = random.below(3) == 0 ? phrases[random.below(kPhrases)] : words[draw()];
    if (sentence_left == 0) {
      sentence_left = 6 + random.below(14);
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    --sentence_left;
    if (sentence_left == 0) word += '.';
    else if (random.below(12) == 0) word += ',';
    if (column > 0 && column + 1 + word.size() > 72) {
      data += '\n';
      column = 0;
    } else if (column > 0) {
      data += ' ';
      ++column;
    }
    data += word;
    column += word.size();
    if (sentence_left == 0 && --paragraph_left == 0) {
      data += "\n\n";
      column = 0;
      paragraph_left = 4 + random.below(6);
    }
  }
  data.resize(bytes);
  return data;
}

}  // namespace disc

#endif
