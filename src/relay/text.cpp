#include "relay/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace relay {
namespace {

// Length of the valid UTF-8 sequence at `i` and its code point, or 0 when the bytes there are not
// one (overlong forms, surrogates and values above U+10FFFF are refused).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

common::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return common::fail(std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return common::fail(std::strerror(err));
  return out;
}

std::vector<std::size_t> code_point_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    char32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    i += len ? len : 1;
  }
  return starts;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    if (std::size_t len = decode_at(bytes, i, cp)) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    // One replacement per maximal invalid prefix: skip the lead byte and the continuation bytes
    // that a valid sequence of its kind could have held.
    out.append("\xEF\xBF\xBD");
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t want = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    std::size_t k = 1;
    while (k < want && i + k < bytes.size() && (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80) {
      // Stop where the prefix can no longer become valid (e.g. E0 80: overlong from the start).
      if (k == 1) {
        unsigned char n = static_cast<unsigned char>(bytes[i + 1]);
        if ((c == 0xe0 && n < 0xa0) || (c == 0xed && n > 0x9f) || (c == 0xf0 && n < 0x90) || (c == 0xf4 && n > 0x8f) ||
            c < 0xc2 || c > 0xf4)
          break;
      }
      ++k;
    }
    i += k;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace relay
