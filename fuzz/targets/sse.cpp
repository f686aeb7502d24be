// Server-sent events: the same bytes cut into any chunks give the same events as fed whole.
#include <vector>

#include "common/text.hpp"
#include "relay/stream.hpp"
#include "targets/common.hpp"

namespace {
std::vector<std::string> split_all(std::string_view body, std::string_view cuts) {
  relay::SseSplitter splitter;
  std::vector<std::string> blocks;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    // Each cut byte gives the next chunk's length (1..64); without cuts the body goes whole.
    size_t n = cuts.empty() ? body.size() : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]) % 64;
    n = std::min(n, body.size() - at);
    for (auto& b : splitter.feed(body.substr(at, n))) blocks.push_back(std::move(b));
    at += n;
  }
  blocks.push_back(splitter.take_rest());
  FUZZ_CHECK(splitter.buffered() == 0);
  return blocks;
}
}  // namespace

// Input: one byte N, then N bytes of chunk lengths, then the stream body.
FUZZ_TARGET(sse) {
  std::string_view in = fuzz::as_text(data, size);
  if (in.empty()) return 0;
  size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
  std::string_view cuts = in.substr(1, n);
  std::string_view body = in.substr(1 + n);
  auto whole = split_all(body, {});
  auto chunked = split_all(body, cuts);
  FUZZ_CHECK(whole == chunked);
  for (const auto& block : whole) {
    auto event = relay::parse_sse_event(block);
    // Broken UTF-8 is mended, never passed on to the page.
    if (event) FUZZ_CHECK(common::is_valid_utf8(*event));
  }
  return 0;
}
