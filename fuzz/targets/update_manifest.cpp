// The update endpoint's answer: its status (chosen by the first byte), the running version (the
// next line) and the manifest (the rest). An update is reported only for a version newer than the
// running one by Semantic Versioning precedence, checked against a reference comparison here, and
// a package address that is not https is never requested.
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>

#include "common/text.hpp"
#include "targets/common.hpp"
#include "updater/updater.hpp"

namespace {

// Numbers stay as digit strings, so a part of any length compares without overflow. An empty pre
// means a release, and build is the text after the first "+", empty when there is none.
struct Ref {
  std::string major, minor, patch;  // digits, no leading zeros
  std::vector<std::string> pre;
  std::string build;
};

bool ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Zero itself passes but a padded number does not: "0" and "10" are accepted, "01" is not.
// cmp_number relies on this.
bool number(std::string_view s) { return digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// ident and number then refuse them. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t dot = s.find('.', at);
    out.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// Semantic Versioning 2.0.0's grammar, after white space and leading "v"s.
std::optional<Ref> ref_parse(std::string_view text) {
  std::string_view s = common::trim_unicode_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Ref r;
  // The build part goes first because it may hold a "-" of its own: "1.0.0+a-b" has build "a-b"
  // and no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto p : split_dots(s.substr(plus + 1)))
      if (!ident(p)) return std::nullopt;
    r.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (auto p : split_dots(s.substr(dash + 1))) {
      // The leading zero rule holds for all-digit identifiers only: "rc.01" is refused, "rc.01a"
      // is accepted. Build identifiers above have no such rule.
      if (!ident(p) || (digits(p) && !number(p))) return std::nullopt;
      r.pre.emplace_back(p);
    }
    s = s.substr(0, dash);
  }
  auto core = split_dots(s);
  if (core.size() != 3 || !number(core[0]) || !number(core[1]) || !number(core[2])) return std::nullopt;
  r.major = core[0], r.minor = core[1], r.patch = core[2];
  return r;
}

// Without leading zeros the longer number is the larger, so "10" beats "9" although it sorts
// before it as text. At equal length, text order is number order.
int cmp_number(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// Precedence only (build metadata left out).
int ref_precedence(const Ref& a, const Ref& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}})
    if (int c = cmp_number(*x, *y)) return c;
  // With equal numbers a release ranks above its pre-releases: 1.0.0 is newer than 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = digits(x), yn = digits(y);
    // Two numeric identifiers compare as numbers, a numeric one ranks below one with letters or
    // dashes, and the others compare as text: beta.2 < beta.11 < beta.x.
    int c = xn && yn ? cmp_number(x, y) : xn != yn ? (xn ? -1 : 1) : x < y ? -1 : x == y ? 0 : 1;
    if (c) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha < alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

// The program keeps major, minor and patch as 64-bit numbers and refuses longer ones.
bool representable(const Ref& r) { return r.major.size() < 20 && r.minor.size() < 20 && r.patch.size() < 20; }

// Checks the program's comparison in both directions, so that a wrong answer cannot hide behind
// the order of the arguments. Neither two versions at once nor a version against itself may be
// newer.
void check_versions(std::string_view a, std::string_view b) {
  const bool ab = updater::version_is_newer(a, b), ba = updater::version_is_newer(b, a);
  FUZZ_CHECK(!(ab && ba));
  FUZZ_CHECK(!updater::version_is_newer(a, a));
  auto ra = ref_parse(a), rb = ref_parse(b);
  // The limit is 19 digits, whose largest value still fits in 64 bits. A part of 20 digits must be
  // refused even when its value would fit.
  FUZZ_CHECK(updater::parse_version(a).has_value() == (ra && representable(*ra)));
  // A version that cannot be read is neither newer nor older than anything, so it can never lead
  // to an update.
  if (!ra || !rb || !representable(*ra) || !representable(*rb)) {
    FUZZ_CHECK(!ab && !ba);
    return;
  }
  const int c = ref_precedence(*ra, *rb);
  if (c != 0) {
    FUZZ_CHECK(ab == (c > 0) && ba == (c < 0));
  } else {
    // Equal precedence: the build metadata decides, and only when it differs.
    FUZZ_CHECK((ab || ba) == (ra->build != rb->build));
  }
  // A leading "v" and surrounding spaces change nothing.
  FUZZ_CHECK(updater::version_is_newer("v" + std::string(common::trim_unicode_space(a)), b) == ab);
  FUZZ_CHECK(updater::version_is_newer(a, " " + std::string(b) + "\t") == ab);
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

}  // namespace

FUZZ_TARGET(update_manifest) {
  if (size < 1) return 0;
  static const long kStatus[] = {200, 204, 299, 300, 404, 500, 199, 206};
  // The statuses lie on and around the edges of the 2xx range. A first byte of 9 picks index 1,
  // which is 204.
  const long status = kStatus[data[0] % 8];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const size_t eol = rest.find('\n');
  const std::string_view running = rest.substr(0, eol);
  // Without a line break the whole rest is the running version and the manifest is empty.
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

  auto outcome = updater::read_manifest(status, body, running);
  // A 204 means no update whatever the body holds, even a manifest with a newer version.
  if (status == 204) FUZZ_CHECK(outcome && !outcome->has_value());
  if (status < 200 || status > 299) FUZZ_CHECK(!outcome);
  if (!outcome) {
    FUZZ_CHECK(!outcome.error().is_signature());
    (void)updater::update_error_message(outcome.error(), false);
    return 0;
  }

  // What the manifest says, read independently.
  boost::system::error_code ec;
  boost::json::value manifest = boost::json::parse(body, ec);
  // Points into manifest, which must therefore stay alive and unchanged until the last check. It
  // stays null when the body is not JSON, not an object, or has no text under "version".
  const boost::json::string* version = nullptr;
  if (!ec && manifest.is_object()) {
    if (auto* v = manifest.get_object().if_contains("version"); v && v->is_string()) version = &v->get_string();
  }
  if (version) check_versions(*version, running);
  check_versions(running, running);

  if (!outcome->has_value()) {
    // A 204 is left out because its body does not count; otherwise a version that was read may be
    // passed over only when it is not newer.
    if (status != 204 && version) FUZZ_CHECK(!updater::version_is_newer(*version, running));
    return 0;
  }
  const updater::UpdateDescriptor& update = **outcome;
  FUZZ_CHECK(version && update.version == *version);
  FUZZ_CHECK(updater::version_is_newer(update.version, running));
  // An object under "platforms" takes the place of the top-level fields, with no falling back to
  // them. at() throws when the platform's entry is absent, so an update reported without one does
  // not pass unnoticed.
  const boost::json::object* source = &manifest.get_object();
  if (auto* platforms = source->if_contains("platforms"); platforms && platforms->is_object())
    source = &platforms->get_object().at(updater::platform_key()).get_object();
  FUZZ_CHECK(source->at("url").get_string() == update.url);
  FUZZ_CHECK(source->at("signature").get_string() == update.signature);

  if (!is_https(update.url)) {
    // Never requested: the download fails before any connection, and nothing arrives.
    static const auto component = [] {
      updater::LinuxConfig config;
      config.running_version = "0.1.3";
      config.connect_to = {"::127.0.0.1:9"};
      config.connect_timeout = std::chrono::milliseconds(200);
      return updater::make_linux_component(config);
    }();
    // The hooks hold references to these locals, so the download has to be waited for before the
    // flags are read and go out of scope.
    bool chunk = false, end = false;
    updater::DownloadHooks hooks;
    hooks.on_chunk = [&](std::uint64_t, std::optional<std::uint64_t>) { chunk = true; };
    hooks.on_end = [&] { end = true; };
    auto got = common::wait_for_task(component->download(update, hooks));
    FUZZ_CHECK(!got && !chunk && !end);
    FUZZ_CHECK(updater::update_error_message(got.error(), true) == "下载中断：连不上更新服务器");
  }
  return 0;
}
