/*
 * Orders versions, turns updater errors into the short text a user reads, and builds the update
 * address. The functions share no state. Version comparison parses both texts first, then compares
 * the core numbers, the pre-release parts and the build text in that order. Error wording removes
 * addresses, masks secrets and only then looks for keywords, testing signature trouble first and
 * falling back to the shortened text itself.
 */
#include <boost/url/parse.hpp>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/mask.hpp"
#include "common/text.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_ident(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Keeps empty pieces, so "1..3" gives three and an empty text gives one. parse_version relies on
// this: the empty piece fails its checks, which refuses both "1..3" and "1.2.3-".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// At most 19 digits are taken because the largest such number, 9999999999999999999, still fits in
// 64 bits; a longer one is refused rather than wrapped.
std::optional<std::uint64_t> numeric(std::string_view s) {
  // No leading zeros in a SemVer number.
  if (!is_number(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) return std::nullopt;
  return n;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;  // a release is above its pre-releases
  if (b.empty()) return -1;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool an = is_number(a[i]), bn = is_number(b[i]);
    if (an && bn) {
      // Numeric identifiers have no leading zeros but any length: the longer is the larger.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers are lower
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool is_unicode_space_at(std::string_view s, size_t at, size_t& length) {
  gunichar c = g_utf8_get_char_validated(s.data() + at, static_cast<gssize>(s.size() - at));
  // An invalid or cut-off sequence counts as one non-space byte, so the caller's scan still moves
  // on.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    length = 1;
    return false;
  }
  length = static_cast<size_t>(g_utf8_next_char(s.data() + at) - (s.data() + at));
  return g_unichar_isspace(c);
}

std::string without_addresses(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t a = lower.find("http://", at), b = lower.find("https://", at);
    size_t start = std::min(a, b);
    if (start == std::string::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, start - at));
    size_t end = start;
    while (end < text.size()) {
      char c = text[end];
      if (c == '<' || c == '>' || c == '"' || c == '\'' || c == ')') break;
      size_t len = 1;
      if (is_unicode_space_at(text, end, len)) break;
      end += len;
    }
    at = end;
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = common::trim_unicode_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Version v;
  // The build part is cut off first because it may hold hyphens itself: in "1.2.3+a-b" the hyphen
  // starts no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!is_ident(part)) return std::nullopt;
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto part : split(s.substr(dash + 1), '.')) {
      if (!is_ident(part) || (is_number(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      v.pre.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

bool version_is_newer(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text), b = parse_version(b_text);
  // A text that does not parse, on either side, answers false whichever way round the two are
  // given.
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  int pre = compare_pre(a->pre, b->pre);
  if (pre != 0) return pre > 0;
  return a->build > b->build;  // build metadata decides only between otherwise equal versions
}

std::string cut_error_text(std::string_view text) {
  std::string_view s = common::trim_unicode_space(text);
  std::string_view head = common::first_chars(s, 80);
  // Fewer bytes in the head mean something was cut: 81 characters become 80 and the ellipsis, 80
  // stay as they are.
  return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

std::string update_error_message(const UpdateError& error, bool during_download) {
  constexpr std::string_view kSignature = "安装包签名不对，已停止安装";
  if (error.is_signature()) return std::string(kSignature);
  // Addresses go before the keyword search as well as before display, so a word inside a link,
  // such as "json" in a path, cannot choose the message.
  std::string masked = common::mask_secrets(without_addresses(error.text));
  std::string lower = masked;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A signature problem reported as Other is still recognised by its words. This comes before the
  // format test, so "invalid signature format" reads as a signature error.
  if (contains_any(lower, {"signature", "minisign", "signed version", "checksum"})) return std::string(kSignature);
  if (lower.find("unsupported") != std::string::npos && contains_any(lower, {"os", "arch"})) return "当前系统暂不支持自动更新";
  if (contains_any(lower, {"json", "serialize", "deserial", "invalid updater", "manifest", "release not found",
                           "target not found", "format"}))
    return "更新信息格式不对";
  bool timeout = contains_any(lower, {"timeout", "timed out", "timed-out"});
  bool network = contains_any(lower, {"connect", "dns", "network", "insecure"});
  bool empty = lower.find("empty endpoints") != std::string::npos;
  std::string cut = cut_error_text(masked);
  if (during_download) {
    // Timeout is tested before network: "connection timed out" matches both and is worded as a
    // server that does not respond.
    if (timeout) return "下载中断：更新服务器长时间没有响应";
    if (network || empty || cut.empty()) return "下载中断：连不上更新服务器";
    return "下载中断：" + cut;
  }
  if (timeout) return "更新服务器长时间没有响应";
  if (network || empty || cut.empty()) return "连不上更新服务器";
  return cut;
}

common::Result<std::string> update_endpoint(std::string_view service_base) {
  std::string_view base = common::trim_unicode_space(service_base);
  if (base.empty()) return common::fail("本地模式没有更新地址");
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string endpoint = std::string(base) + "/update/{{target}}-{{arch}}";
  // The placeholders are not address characters; the address around them must be absolute.
  std::string probe = std::string(base) + "/update/target-arch";
  auto parsed = boost::urls::parse_absolute_uri(probe);
  if (!parsed || parsed->host().empty()) return common::fail("更新地址无效");
  return endpoint;
}

}  // namespace updater
