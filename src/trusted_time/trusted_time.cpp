/*
 * Tells the time from the Date header of web servers and falls back to the system clock when none
 * gives a usable answer. now() blocks on now_async(), which first tries the cached reading,
 * advanced by the monotonic clock, and then asks the addresses from clock_sources() one after
 * another until parse_http_date() accepts a header. The cache is the only state that changes;
 * lock_ guards it and is never held during a request. A local answer isn't cached, so the next
 * call tries the network again.
 */
#include "trusted_time/trusted_time.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "common/http.hpp"
#include "common/text.hpp"

namespace trusted_time {
namespace {

// The position is the weekday number counted from Sunday, which to_unix() compares with the
// computed one, so the order matters here and in the long names.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Positions start at 0, so the parsers add 1 to get the month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Public sites that answer from many places (mainland China included) and always send Date.
constexpr std::array<const char*, 5> kSites = {"https://www.baidu.com", "https://www.qq.com", "https://www.taobao.com",
                                               "https://www.jd.com", "https://www.bing.com"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts digits only, so signs, spaces and empty text fail. There is no overflow check; the
// callers pass slices of at most four characters.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

template <size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<int>(i);
  return std::nullopt;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts January and February as part of the previous year, so that years begin in March and a
  // leap day falls at the very end.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // For 6 November 1994 this gives (153 * 8 + 2) / 5 + 6 - 1 = 250. With era 4 and year 394 of the
  // era, doe is 144155 and the result is 584388 + 144155 - 719468 = 9075 days.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; to_unix() checks that before calling.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// "HH:MM:SS"
bool parse_clock(std::string_view s, int& h, int& mi, int& se) {
  // The length is tested first, which makes the fixed positions valid. Ranges aren't checked here:
  // 99:99:99 passes and is turned down later by to_unix().
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto a = digits(s.substr(0, 2)), b = digits(s.substr(3, 2)), c = digits(s.substr(6, 2));
  if (!a || !b || !c) return false;
  h = *a, mi = *b, se = *c;
  return true;
}

std::optional<std::int64_t> to_unix(int weekday, int y, int m, int d, int h, int mi, int se) {
  // A leap second written as 60 is rejected too. The lower limit of 1970 keeps the result from
  // being negative, which now_async() relies on when it converts to unsigned.
  if (se > 59 || mi > 59 || h > 23 || m < 1 || m > 12 || d < 1 || d > 31 || y < 1970 || y > 9999) return std::nullopt;
  if (d > days_in_month(y, m)) return std::nullopt;
  // Continuing with 9075 days: (9075 + 4) % 7 is 0, a Sunday, so a header naming another day is
  // refused. At 08:49:37 the result is 9075 * 86400 + 31777 = 784111777.
  std::int64_t days = days_from_civil(y, m, d);
  // 1970-01-01 was a Thursday (index 4 counting from Sunday).
  if (static_cast<int>((days + 4) % 7) != weekday) return std::nullopt;
  return days * 86400 + h * 3600 + mi * 60 + se;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parse_imf(std::string_view s) {
  // The form has a fixed width, so the exact length plus the separators settle the layout before
  // any field is cut out.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s.substr(25) != " GMT")
    return std::nullopt;
  auto wd = index_of(kShortDays, s.substr(0, 3));
  auto day = digits(s.substr(5, 2));
  auto mon = index_of(kMonths, s.substr(8, 3));
  auto year = digits(s.substr(12, 4));
  int h, mi, se;
  if (!wd || !day || !mon || !year || !parse_clock(s.substr(17, 8), h, mi, se)) return std::nullopt;
  return to_unix(*wd, *year, *mon + 1, *day, h, mi, se);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::int64_t> parse_rfc850(std::string_view s) {
  // Long weekday names differ in length, so the comma is located first and the fixed positions
  // count from the text behind it.
  auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  auto wd = index_of(kLongDays, s.substr(0, comma));
  std::string_view rest = s.substr(comma + 2);
  if (!wd || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT")
    return std::nullopt;
  auto day = digits(rest.substr(0, 2));
  auto mon = index_of(kMonths, rest.substr(3, 3));
  auto yy = digits(rest.substr(7, 2));
  int h, mi, se;
  if (!day || !mon || !yy || !parse_clock(rest.substr(10, 8), h, mi, se)) return std::nullopt;
  // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994.
  int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
  return to_unix(*wd, year, *mon + 1, *day, h, mi, se);
}

// Sun Nov  6 08:49:37 1994
std::optional<std::int64_t> parse_asctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  auto wd = index_of(kShortDays, s.substr(0, 3));
  auto mon = index_of(kMonths, s.substr(4, 3));
  std::string_view day_text = s.substr(8, 2);
  // The padding has to go because digits() rejects spaces.
  if (day_text[0] == ' ') day_text.remove_prefix(1);  // " 6" or two digits
  auto day = digits(day_text);
  auto year = digits(s.substr(20, 4));
  int h, mi, se;
  if (!wd || !mon || !day || !year || !parse_clock(s.substr(11, 8), h, mi, se)) return std::nullopt;
  return to_unix(*wd, *year, *mon + 1, *day, h, mi, se);
}

// Lets through tab and printable ASCII only; a Date value with any other byte makes now_async()
// move on to the next source.
bool header_bytes_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Only s is lowercased, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// The order of attempts doesn't affect the result, as the layouts exclude each other. Text that
// fits none of them, or has an impossible date or wrong weekday, gives nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string_view s = trim_ascii(text);
  if (auto t = parse_imf(s)) return t;
  if (auto t = parse_rfc850(s)) return t;
  return parse_asctime(s);
}

std::string source_of(std::string_view url) {
  if (starts_with_nocase(url, "https://")) url.remove_prefix(8);
  else if (starts_with_nocase(url, "http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

// Times before 1970 become 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ClockConfig production_clock_config() {
  ClockConfig c;
  c.channel_base_url = [] { return std::string(); };
  c.sites.assign(kSites.begin(), kSites.end());
  // The wall clock serves only the local fallback, while the monotonic clock ages the cache, so
  // changing the system time doesn't shift a cached reading.
  c.system_now = [] { return std::chrono::system_clock::now(); };
  c.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  return c;
}

TrustedClock::TrustedClock(ClockConfig config) : config_(std::move(config)) {}

std::vector<std::string> clock_sources(const ClockConfig& config) {
  std::vector<std::string> list;
  // The channel, when usable, goes ahead of the sites and is therefore asked first. The function
  // is called anew for each list, so a changed address takes effect at the next probe.
  if (config.channel_base_url) {
    std::string raw = config.channel_base_url();
    std::string_view base = common::trim_unicode_space(raw);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Only an https channel is trusted to report the time; a plain-http answer could be anyone's.
    if (base.size() >= 8 && starts_with_nocase(base, "https://")) list.emplace_back(base);
  }
  list.insert(list.end(), config.sites.begin(), config.sites.end());
  return list;
}

TrustedTime TrustedClock::now() const { return common::wait_for_task(now_async()); }

common::Task<TrustedTime> TrustedClock::now_async() const {
  {
    // The scope ends before the first co_await: a mutex held across a suspension could block other
    // callers and be unlocked on a different thread.
    std::lock_guard g(lock_);
    if (cache_) {
      auto now = config_.monotonic_now();
      // A reading stored after `now` was taken counts as age zero, which keeps the unsigned
      // conversion below from wrapping.
      auto elapsed = now < cache_->stored_at ? std::chrono::steady_clock::duration::zero() : now - cache_->stored_at;
      if (elapsed < config_.cache_lifetime) {
        auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // Saturates at the largest value instead of overflowing.
        std::uint64_t total = cache_->now_ms > std::numeric_limits<std::uint64_t>::max() - ms
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : cache_->now_ms + ms;
        co_return TrustedTime{cache_->source, "online", total};
      }
    }
  }
  // Sources are asked in turn, not in parallel, so if all stay silent the wait can add up to one
  // probe timeout for each.
  for (const auto& address : clock_sources(config_)) {
    auto client = common::http_client();
    if (!client) continue;
    common::HttpRequest request;
    // Only the header is needed, so no body is requested.
    request.method = "HEAD";
    request.url = address;
    request.timeout = config_.probe_timeout;
    auto answer = co_await common::send_async(**client, request);
    if (!answer) continue;
    auto date = answer->header("date");
    if (!date || !header_bytes_ok(*date)) continue;
    auto seconds = parse_http_date(*date);
    if (!seconds) continue;
    // The monotonic stamp is taken once the answer is in, and later calls add the time passed
    // since then. Date has whole seconds, hence the factor of 1000.
    Reading r{source_of(address), static_cast<std::uint64_t>(*seconds) * 1000, config_.monotonic_now()};
    {
      std::lock_guard g(lock_);
      // Callers that probe at the same time each store their reading, and the last one stays.
      cache_ = r;
    }
    // Answers from the local copy, since cache_ may be replaced once the lock is released.
    co_return TrustedTime{r.source, "online", r.now_ms};
  }
  co_return TrustedTime{std::nullopt, "local", unix_ms(config_.system_now())};
}

}  // namespace trusted_time
