/*
 * Builds a request's address as plain text, without parsing it as a URL.
 */
#include "relay/relay_url.hpp"

#include "common/text.hpp"
#include "relay/text.hpp"

namespace relay {

std::string join_relay_url(std::string_view base, std::string_view path) {
  std::string_view b = common::trim_unicode_space(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (p.starts_with("/v1beta") || p.starts_with("/kling")) {
    if (b.size() >= 3) {
      // With base "host/V1/" and path "v1beta/x" the slash is already gone and "/V1" goes here,
      // leaving "host/v1beta/x".
      std::string_view tail = b.substr(b.size() - 3);
      bool v1 = tail[0] == '/' && (tail[1] == 'v' || tail[1] == 'V') && tail[2] == '1';
      if (v1) b.remove_suffix(3);
    }
  }
  return std::string(b) + p;
}

}  // namespace relay
