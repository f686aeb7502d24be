// The LAN routes' query strings. The fuzzer's bytes are read as a query as they come; they also
// give three values and a way to write them (pair order, "+" or "%20" for blanks, a key left out or
// given twice, pairs of other names): a written query reads back to exactly those values, and a
// missing or repeated key answers the route's 400 text, naming the key.
#include <fmt/format.h>

#include "lan/http/router.hpp"
#include "targets/common.hpp"

namespace {

const std::vector<std::string> kFields{"sessionId", "fileId", "token"};

// application/x-www-form-urlencoded, written here without the program's encoder.
std::string form_encode(std::string_view s, bool plus_for_blank) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

FUZZ_TARGET(lan_query) {
  std::string_view in = fuzz::as_text(data, size);
  auto decoded = lan::http::decode_query(in, kFields);
  if (decoded) {
    FUZZ_CHECK(decoded->size() == kFields.size());
    for (const auto& f : kFields) FUZZ_CHECK(decoded->contains(f));
  } else {
    FUZZ_CHECK(decoded.error().starts_with("Failed to deserialize query string: "));
  }

  // flags, then the three values and some other pairs, separated by NUL bytes.
  if (size < 1) return 0;
  const unsigned flags = data[0];
  std::vector<std::string> parts;
  std::string_view rest = in.substr(1);
  for (int i = 0; i < 4; ++i) {
    size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const bool plus = flags & 1;
  const int which = static_cast<int>((flags >> 1) % 3);
  const int mode = static_cast<int>((flags >> 3) % 3);  // 0 whole, 1 `which` missing, 2 `which` twice
  std::vector<std::string> pairs;
  for (int i = 0; i < 3; ++i) {
    if (mode == 1 && i == which) continue;
    pairs.push_back(kFields[i] + "=" + form_encode(parts[i], plus));
    if (mode == 2 && i == which) pairs.push_back(kFields[i] + "=" + form_encode(parts[3], plus));
  }
  // Pairs of other names are passed over, wherever they stand; so are empty pairs.
  std::string other = form_encode(parts[3], plus);
  if (other != "sessionId" && other != "fileId" && other != "token") pairs.insert(pairs.begin() + (flags >> 5) % (pairs.size() + 1), other + "=1");
  if (flags & 4) pairs.push_back("");
  std::string query;
  for (size_t i = 0; i < pairs.size(); ++i) query += (i ? "&" : "") + pairs[i];

  auto got = lan::http::decode_query(query, kFields);
  if (mode == 0) {
    FUZZ_CHECK(got.has_value());
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(got->at(kFields[i]) == parts[i]);
  } else {
    FUZZ_CHECK(!got.has_value());
    const char* what = mode == 1 ? "missing" : "duplicate";
    FUZZ_CHECK(got.error() == fmt::format("Failed to deserialize query string: {} field `{}`", what, kFields[which]));
  }
  return 0;
}
