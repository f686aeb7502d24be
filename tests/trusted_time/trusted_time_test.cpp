/*
 * Checks the parsing of HTTP dates, the choice of time sources, and a clock that takes the time
 * from a server's Date header and falls back to the computer's own. The clock tests run against
 * local fake servers, with ManualClocks in place of both system clocks, so ten minutes pass by
 * adding to a number. The monotonic clock decides how old a reading is; the system clock supplies
 * only the fallback answer.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/http_server.hpp"
#include "trusted_time/trusted_time.hpp"

namespace {
using namespace std::chrono_literals;
using trusted_time::parse_http_date;

constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// No seconds means that the text must be rejected; 0 is a valid result, the epoch itself.
struct DateCase {
  const char* text;
  std::optional<std::int64_t> seconds;
};

TEST(ParseHttpDate, AcceptsTheThreeFormsAndRejectsImpossibleDates) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", k1994},             // blanks around
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},                  // 70 and later: 19xx
      {"Friday, 01-Jan-21 00:00:00 GMT", 1609459200},           // below 70: 20xx
      {"Thu Feb 29 12:00:00 2024", 1709208000},                 // leap day
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},          // weekday does not fit
      {"Tue, 31 Feb 2023 10:00:00 GMT", std::nullopt},          // no such date
      {"Thu, 29 Feb 2023 10:00:00 GMT", std::nullopt},          // not a leap year
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},          // lower-case weekday
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},          // lower-case month
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},          // before 1970
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},           // IMF needs two day digits
      {"Sun Nov 6 08:49:37 1994", std::nullopt},                // asctime needs two blanks
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

// The https check ignores case but the text keeps its spelling. Blanks around it and both trailing
// slashes go, and a channel that fails the check is left out without an error, so the sites still
// serve.
TEST(ClockSources, TakesOnlyAnHttpsChannelTrimmedThenTheSites) {
  struct Case {
    const char* channel;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"  HTTPS://Relay.example.com:8443/v1// ", {"HTTPS://Relay.example.com:8443/v1", "https://a", "https://b"}},
      {"https://relay.example.com", {"https://relay.example.com", "https://a", "https://b"}},
      {"http://relay.example.com", {"https://a", "https://b"}},
      {"https:/", {"https://a", "https://b"}},
      {"", {"https://a", "https://b"}},
  };
  for (const auto& c : cases) {
    trusted_time::ClockConfig config;
    std::string channel = c.channel;
    config.channel_base_url = [channel] { return channel; };
    config.sites = {"https://a", "https://b"};
    EXPECT_EQ(trusted_time::clock_sources(config), c.expected) << c.channel;
  }
}

TEST(SourceOf, IsTheHostWithItsPort) {
  EXPECT_EQ(trusted_time::source_of("https://relay.example.com:8443/v1"), "relay.example.com:8443");
  EXPECT_EQ(trusted_time::source_of("http://127.0.0.1:9"), "127.0.0.1:9");
  // The host keeps its capitals, and no port is added when the address has none.
  EXPECT_EQ(trusted_time::source_of("HTTPS://Relay.example.com/x"), "Relay.example.com");
}

// A clock whose monotonic and system clocks the test moves by hand.
struct ManualClocks {
  // The two clocks start at unrelated values, so an answer taken from the wrong one shows up as a
  // wrong number.
  std::atomic<std::int64_t> monotonic_ms{1000000};
  std::atomic<std::int64_t> system_ms{1700000000123};

  // The callbacks read this object on each call, so it must outlive the clock built from the
  // config. The empty channel leaves only the given sites as sources.
  trusted_time::ClockConfig config(std::vector<std::string> sites) {
    trusted_time::ClockConfig c;
    c.channel_base_url = [] { return std::string(); };
    c.sites = std::move(sites);
    c.probe_timeout = 2s;
    c.system_now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(system_ms.load())); };
    c.monotonic_now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load()));
    };
    return c;
  }
};

fakes::Response dated(int status, std::string date) {
  fakes::Response r;
  r.status = status;
  if (!date.empty()) r.headers = {{"Date", std::move(date)}};
  return r;
}

fakes::Response hang() {
  fakes::Response r;
  r.hang = true;
  return r;
}

TEST(TrustedClock, CachesAReadingForSixHundredSecondsOfMonotonicTime) {
  fakes::HttpServer server([](const fakes::Request&) { return dated(200, "Sun, 06 Nov 1994 08:49:37 GMT"); });
  ManualClocks clocks;
  trusted_time::TrustedClock clock(clocks.config({server.url()}));

  auto first = clock.now();
  EXPECT_EQ(first.mode, "online");
  EXPECT_EQ(first.source, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(first.now_ms, k1994 * 1000);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");

  // One millisecond short of 600 s: the answer is the reading plus the 599999 ms elapsed, without
  // a new request.
  clocks.monotonic_ms += 599999;
  auto cached = clock.now();
  EXPECT_EQ(cached.now_ms, k1994 * 1000 + 599999);
  EXPECT_EQ(cached.mode, "online");
  EXPECT_EQ(server.requests().size(), 1u);

  // A monotonic clock that reads earlier than the reading counts as no time elapsed.
  clocks.monotonic_ms -= 700000;
  // The clock now stands at 899999, before the reading at 1000000. The elapsed time is held at 0,
  // and the reading still counts as fresh.
  EXPECT_EQ(clock.now().now_ms, k1994 * 1000);
  EXPECT_EQ(server.requests().size(), 1u);

  // 899999 + 700001 = 1600000, exactly 600000 ms after the reading: the limit itself is already
  // too old.
  clocks.monotonic_ms += 700000 + 1;  // 600 s after the reading
  auto fresh = clock.now();
  EXPECT_EQ(fresh.now_ms, k1994 * 1000);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(TrustedClock, AnyStatusWithAGoodDateCountsAndBadDatesMoveOn) {
  fakes::HttpServer wrong_weekday([](const fakes::Request&) { return dated(200, "Mon, 06 Nov 1994 08:49:37 GMT"); });
  fakes::HttpServer no_date([](const fakes::Request&) { return dated(200, ""); });
  fakes::HttpServer not_found([](const fakes::Request&) { return dated(404, "Sunday, 06-Nov-94 08:49:38 GMT"); });
  ManualClocks clocks;
  std::string dead = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
  // Sources are tried in this order: one refuses the connection, two answer without a usable date,
  // and the last has a good date on a 404.
  trusted_time::TrustedClock clock(clocks.config({dead, wrong_weekday.url(), no_date.url(), not_found.url()}));
  auto t = clock.now();
  EXPECT_EQ(t.mode, "online");
  EXPECT_EQ(t.source, "127.0.0.1:" + std::to_string(not_found.port()));
  EXPECT_EQ(t.now_ms, (k1994 + 1) * 1000);
  EXPECT_EQ(wrong_weekday.requests().size(), 1u);
  EXPECT_EQ(no_date.requests().size(), 1u);
}

TEST(TrustedClock, FallsBackToTheLocalClockWithoutCachingIt) {
  fakes::HttpServer hanging([](const fakes::Request&) { return hang(); });
  ManualClocks clocks;
  auto config = clocks.config({hanging.url()});
  // Each call of now() below waits for this whole timeout, so it is kept short.
  config.probe_timeout = 200ms;
  trusted_time::TrustedClock clock(config);

  auto t = clock.now();
  EXPECT_EQ(t.mode, "local");
  EXPECT_FALSE(t.source.has_value());
  EXPECT_EQ(t.now_ms, 1700000000123u);
  clock.now();
  EXPECT_EQ(hanging.requests().size(), 2u);  // probed again: the local answer was not kept

  clocks.system_ms = -5000;  // a computer clock before 1970
  // now_ms cannot be negative; the -5000 is raised to 0.
  EXPECT_EQ(clock.now().now_ms, 0u);
}

TEST(TrustedClock, AStaleReadingIsNeverAnsweredWhenTheProbeFails) {
  std::atomic<bool> up{true};
  fakes::HttpServer server([&](const fakes::Request&) {
    // With up false the server still answers, but without a date, so the probe fails.
    return up ? dated(200, "Sun, 06 Nov 1994 08:49:37 GMT") : dated(200, "");
  });
  ManualClocks clocks;
  trusted_time::TrustedClock clock(clocks.config({server.url()}));
  EXPECT_EQ(clock.now().mode, "online");
  up = false;
  // At 600 s the old reading has expired. Carrying it forward would give a 1994 time, so the 2023
  // system time in the answer proves that it was dropped.
  clocks.monotonic_ms += 600000;
  auto t = clock.now();
  EXPECT_EQ(t.mode, "local");
  EXPECT_EQ(t.now_ms, 1700000000123u);
}

}  // namespace
