/*
 * Keeps the account as a JSON document in the data directory and its session token in the
 * credential store, and decides whether that session still counts. Loading parses the document,
 * then with Token::Read fills in the token from the store; writing goes the other way, store first
 * and document second, and puts the store back if the document fails. The session checks are fresh
 * loads judged against a caller's or the clock's time. A touch asks the service about the token,
 * then takes the file lock, loads again and writes only if the same token is still there.
 */
#include "account/account_file.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <limits>
#include <set>

#include "account/service.hpp"
#include "common/data_dir.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "docs/atomic.hpp"
#include "platform/credentials.hpp"

namespace account {
namespace json = boost::json;

namespace {

// parse_account_file gives this one text for bad syntax, a missing or repeated key and a wrong
// type alike, so callers can't tell these apart.
constexpr std::string_view kCorrupt = "账号数据损坏";
// The order matters in three places: an index here is the case number in set_field, the position
// of a value in the array form, and below 3 it marks a required key. Moving or inserting a key
// means changing all of them.
constexpr std::array<std::string_view, 6> kKeys = {"version", "nickname", "email", "emailVerifiedAt", "sessionToken",
                                                   "sessionExpiresAt"};

// Finds a known key that occurs twice in the top-level object (the value parser would keep only one).
struct DuplicateKeyScan {
  // The parser takes its size limits from these constants. -1 converts to the largest size_t, so
  // the scan sets no bound of its own.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  // Counts open objects and arrays alike. It is 1 at the keys of the top-level object; in
  // {"email": {"email": 1}} the inner key is met at depth 2 and ignored.
  int depth = 0;
  std::string key;
  std::set<std::string> seen;
  bool duplicate = false;

  // Returning true lets the parser go on. A duplicate is only noted in the flag, so no callback
  // here ever stops the scan.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { ++depth; return true; }
  bool on_array_end(std::size_t, json::error_code&) { --depth; return true; }
  bool on_object_begin(json::error_code&) { ++depth; return true; }
  bool on_object_end(std::size_t, json::error_code&) { --depth; return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  // The parser may hand over a key in pieces, for instance around an escape. They are collected in
  // `key` until on_key brings the last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    // Only known keys are checked; one that nobody reads may occur twice without harm to the
    // result.
    bool known = std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
    if (known && !seen.insert(key).second) duplicate = true;
    // Without this the next key would be appended to this one and match nothing.
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Runs the scan over the whole text in one go; `false` says that no more input follows. Text that
// doesn't parse yields false, so the caller must have parsed it successfully first.
bool has_duplicate_key(std::string_view text) {
  json::basic_parser<DuplicateKeyScan> p{json::parse_options{}};
  json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.handler().duplicate;
}

// The parser stores a whole number as int64 when it fits and as uint64 only above that, so both
// kinds must be accepted. Negative numbers and doubles, even 1.0, give nullopt.
std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<std::string> as_string(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

// Fills one field from its value; false when the value has the wrong type.
bool set_field(AccountFile& f, size_t index, const json::value& v) {
  switch (index) {
    case 0: {
      auto n = as_u64(v);
      // Refused rather than cut down: 4294967296 would otherwise turn into version 0.
      if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return false;
      f.version = static_cast<std::uint32_t>(*n);
      return true;
    }
    case 1: {
      auto s = as_string(v);
      if (!s) return false;
      f.nickname = std::move(*s);
      return true;
    }
    case 2: {
      auto s = as_string(v);
      if (!s) return false;
      f.email = std::move(*s);
      return true;
    }
    case 3: {
      auto n = as_u64(v);
      if (!n) return false;
      f.email_verified_at = *n;
      return true;
    }
    case 4: {
      auto s = as_string(v);
      if (!s) return false;
      // An empty token is no token: the store may hold one.
      if (s->empty()) f.session_token.reset(); else f.session_token = std::move(*s);
      return true;
    }
    case 5: {
      auto n = as_u64(v);
      if (!n) return false;
      f.session_expires_at = *n;
      return true;
    }
  }
  // Not reached from the two loops in parse_account_file, which stay below kKeys.size().
  return false;
}

common::Result<std::filesystem::path> account_path() {
  Q_TRY(dir, common::app_data_dir());
  return dir / "account.json";
}

}  // namespace

// Returns a reference into session_token, or to a static empty string that outlives every call.
// Code that goes on to change or reset session_token must copy the result first.
const std::string& AccountFile::token() const {
  static const std::string empty;
  return session_token ? *session_token : empty;
}

// Accepts the object and the array form and fills both through set_field, so the type rules are
// the same. Fields without a value keep the defaults of AccountFile.
common::Result<AccountFile> parse_account_file(std::string_view text) {
  json::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return common::fail(std::string(kCorrupt));
  AccountFile f;
  if (doc.is_object()) {
    // Safe to ask only at this point, after the parse succeeded, since the scan reports no
    // duplicate for broken text.
    if (has_duplicate_key(text)) return common::fail(std::string(kCorrupt));
    const auto& o = doc.get_object();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      const json::value* v = o.if_contains(kKeys[i]);
      if (!v) {
        if (i < 3) return common::fail(std::string(kCorrupt));  // version, nickname and email are required
        continue;
      }
      // A key that is present must have the right type, optional or not: "sessionToken": null is
      // refused, while leaving the key out is fine.
      if (!set_field(f, i, *v)) return common::fail(std::string(kCorrupt));
    }
    return f;
  }
  if (doc.is_array()) {
    const auto& a = doc.get_array();
    // Values go by position: [1, "n", ""] sets version, nickname and email and leaves the rest at
    // their defaults. A seventh value would have no key.
    if (a.size() < 3 || a.size() > kKeys.size()) return common::fail(std::string(kCorrupt));
    for (size_t i = 0; i < a.size(); ++i)
      if (!set_field(f, i, a[i])) return common::fail(std::string(kCorrupt));
    return f;
  }
  return common::fail(std::string(kCorrupt));
}

std::string serialize_account_file(const AccountFile& f) {
  std::string out = "{\n";
  out += fmt::format("  \"version\": {},\n", f.version);
  out += "  \"nickname\": ";
  common::append_json_string(out, f.nickname);
  out += ",\n  \"email\": ";
  common::append_json_string(out, f.email);
  // The last field that is always written, even as 0. Each optional field after it brings its own
  // leading comma, so no comma is left over when both are missing.
  out += fmt::format(",\n  \"emailVerifiedAt\": {}", f.email_verified_at);
  if (!f.token().empty()) {
    out += ",\n  \"sessionToken\": ";
    common::append_json_string(out, f.token());
  }
  if (f.session_expires_at != 0) out += fmt::format(",\n  \"sessionExpiresAt\": {}", f.session_expires_at);
  out += "\n}";
  return out;
}

// With an end of 1000 a session is valid at 999 and over at 1000. An end of 0 never expires here,
// but an empty token is invalid whatever the end.
bool session_valid_at(std::string_view token, std::uint64_t expires_at, std::uint64_t now) {
  return !token.empty() && (expires_at == 0 || expires_at > now);
}

// Takes no lock itself. A caller that means to write the result back must already hold
// ctx.file_lock(), or a change made in between is lost.
common::Result<AccountFile> load_account_file(const Context& ctx, Token token) {
  Q_TRY(path, account_path());
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  AccountFile f;
  if (ec || !std::filesystem::exists(status)) {
    // No document yet.
  } else {
    auto read = common::read_file_with_os_error(path);
    if (!read) return common::fail(fmt::format("读取账号失败: {}", read.error()));
    std::string text = std::move(*read);
    // Checked ahead of the parser so that a wrong encoding gets its own message instead of the
    // general one for corrupt data.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return common::fail("读取账号失败: 文件内容不是有效的 UTF-8");
    Q_TRY(parsed, parse_account_file(text));
    f = std::move(parsed);
  }
  // A session belongs to a bound address: without one, whatever the store may still hold is no
  // session (its removal at unbinding may have failed).
  if (token == Token::Read && !f.session_token && f.email.empty()) f.session_token = std::string();
  // A token found in the document wins and the store isn't asked. After this block a Token::Read
  // load has session_token set in every case, to "" when there is none, so writing the result back
  // also acts on the store.
  if (token == Token::Read && !f.session_token) {
    if (!ctx.config().credentials) {
      f.session_token = std::string();
    } else {
      auto stored = ctx.config().credentials->get(platform::kCredentialService, kSessionTokenEntry);
      if (!stored) return common::fail(fmt::format("读取账号失败: {}", stored.error()));
      f.session_token = stored->value_or(std::string());
    }
  }
  return f;
}

// The store is changed before the document. If the store refuses a new token, the old document is
// still in place and nothing needs undoing; if the document fails, the store is put back from
// `previous`.
common::Status write_account_file(const Context& ctx, const AccountFile& file) {
  Q_TRY(path, account_path());
  auto* store = ctx.config().credentials.get();
  // The outer optional is empty when the store was not read or could not be, and then nothing is
  // undone. The inner one is empty when the store was read and held no token, and then undoing
  // means removing the entry.
  std::optional<std::optional<std::string>> previous;  // the stored token before this write, to undo
  if (file.session_token) {
    if (!store) {
      // Without a store a real token has nowhere to go, so the write is refused. An empty one
      // passes, as there is no entry to remove.
      if (!file.session_token->empty()) return common::fail("保存账号失败: 无法打开系统凭据存储");
    } else {
      // Must come before the set or remove below, which destroy the old value.
      if (auto before = store->get(platform::kCredentialService, kSessionTokenEntry)) previous = *before;
      if (file.session_token->empty()) {
        // Ending a session must not depend on the store: an unreachable store holds nothing we
        // could read back, and a token left behind is ignored once no address is bound.
        (void)store->remove(platform::kCredentialService, kSessionTokenEntry);
      } else if (auto stored = store->set(platform::kCredentialService, kSessionTokenEntry, *file.session_token); !stored) {
        return common::fail(fmt::format("保存账号失败: {}", stored.error()));
      }
    }
  }
  // The token is stripped from a copy, so it never reaches the document while the caller's `file`
  // keeps it; touch_session_async still reads it after writing.
  AccountFile on_disk = file;
  on_disk.session_token.reset();
  if (auto written = docs::write_file_atomic(path, serialize_account_file(on_disk)); !written) {
    // Keep the store in step with the file that is still there.
    if (store && previous) {
      // The result is dropped because the failed document write is the error to report.
      if (*previous) (void)store->set(platform::kCredentialService, kSessionTokenEntry, **previous);
      else (void)store->remove(platform::kCredentialService, kSessionTokenEntry);
    }
    return common::fail(fmt::format("保存账号失败: {}", written.error()));
  }
  return {};
}

common::Result<bool> has_valid_session(const Context& ctx, std::uint64_t now) {
  Q_TRY(f, load_account_file(ctx, Token::Read));
  return session_valid_at(f.token(), f.session_expires_at, now);
}

common::Result<std::string> require_session_token(const Context& ctx, std::uint64_t now) {
  Q_TRY(f, load_account_file(ctx, Token::Read));
  if (!session_valid_at(f.token(), f.session_expires_at, now)) return common::fail("请重新验证邮箱");
  return f.token();
}

common::Task<common::Result<std::string>> require_account_session_async(const Context& ctx) {
  // The clock is awaited before the load, so the document is read after that wait and not before
  // it.
  const std::uint64_t now = (co_await ctx.clock().now_async()).now_ms;
  auto f = load_account_file(ctx, Token::Read);
  if (!f) co_return std::unexpected(f.error());
  if (!session_valid_at(f->token(), f->session_expires_at, now)) co_return common::fail("请先到「账号」验证邮箱");
  co_return f->token();
}

common::Result<std::string> require_account_session(const Context& ctx) {
  return common::wait_for_task(require_account_session_async(ctx));
}

namespace {

// The end a touch answered 200 reports: a positive whole number of Unix ms, else none.
std::optional<std::uint64_t> touched_expiry(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* e = v.get_object().if_contains("sessionExpiresAt");
  if (!e) return std::nullopt;
  std::uint64_t n = 0;
  if (e->is_uint64()) {
    n = e->get_uint64();
  } else if (e->is_int64()) {
    n = e->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(e->get_int64());
  } else if (e->is_double()) {
    // NaN fails every comparison, so !(d > 0) catches it along with negatives.
    // 18446744073709551616.0 is 2^64, the first value that doesn't fit; converting it would be
    // undefined, hence the cap. 1500.7 becomes 1500, and 0.5 becomes 0, which counts as no end.
    double d = e->get_double();
    if (!(d > 0)) n = 0;  // negative and NaN
    else if (d >= 18446744073709551616.0) n = std::numeric_limits<std::uint64_t>::max();
    else n = static_cast<std::uint64_t>(d);
  } else {
    return std::nullopt;
  }
  // In the document 0 stands for "no end known", so storing it would turn a limited session into
  // an open-ended one.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// Where the service gives no decisive answer, the document alone decides. `now` is fixed by the
// caller and used for the interval, the validity check and the record, also after the exchange.
common::Task<common::Result<bool>> touch_session_async(const Context& ctx, std::uint64_t now) {
  auto f = load_account_file(ctx, Token::Read);
  if (!f) co_return std::unexpected(f.error());
  // Copied, because it is compared with the document again once the request has run.
  const std::string token = f->token();
  if (token.empty()) co_return false;
  // Loads anew instead of using `f`, which may be out of date after the request.
  auto from_file = [&]() -> common::Result<bool> { return has_valid_session(ctx, now); };

  if (auto last = ctx.last_touch()) {
    // Unsigned subtraction would wrap if the last touch lies after `now`. With now 5000 and last
    // 7000 the difference is taken as 0, as if the touch had just happened.
    std::uint64_t since = now > *last ? now - *last : 0;
    if (since < ctx.config().session_touch_interval_ms) co_return from_file();
  }
  std::string base = service_base(ctx.config());
  if (base.empty()) co_return from_file();  // local mode: there is no service to ask
  auto client = common::http_client();
  if (!client) co_return from_file();
  common::HttpRequest request;
  request.method = "POST";
  request.url = join_service_path(base, "/auth/session/touch");
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = ctx.config().session_touch_timeout;
  auto answer = co_await common::send_async(**client, request);
  // An answer whose body broke off is decisive all the same, read as one with an empty body.
  const common::HttpResponse* got = common::received_answer(answer);
  if (!got) co_return from_file();
  // A 500, say, tells nothing about the token. Like a missing answer it isn't recorded as a touch,
  // so the next call may ask again.
  if (got->status != 200 && got->status != 401) co_return from_file();

  // The file's lock is held only here, never across the exchange.
  bool touched = false;
  auto update = [&]() -> common::Result<bool> {
    // The document may have changed while the request ran; only the session that was touched is
    // updated, so a new session (or an unbind) is never overwritten with the old one.
    std::lock_guard g(ctx.file_lock());
    Q_TRY(current, load_account_file(ctx, Token::Read));
    // The answer was about another token. The present session is judged as it stands, nothing is
    // written and no touch is recorded.
    if (current.token() != token) {
      return session_valid_at(current.token(), current.session_expires_at, now);
    }
    if (got->status == 401) {
      // Set to "" and not reset: write_account_file removes the store entry for an empty token but
      // leaves it alone for nullopt.
      current.session_token = std::string();
      current.session_expires_at = 0;
    } else if (auto end = touched_expiry(got->body)) {
      // A 200 without a usable end skips this and keeps the end already known.
      current.session_expires_at = *end;
    }
    Q_CHECK(write_account_file(ctx, current));
    // Reached only when the write succeeded. After a failed one the touch stays unrecorded and the
    // next call asks the service again.
    touched = true;
    // A 200 confirms the token, not an end that has already passed.
    return session_valid_at(current.token(), current.session_expires_at, now);
  };
  auto valid = update();
  if (touched) ctx.record_touch(now);
  co_return valid;
}

common::Result<bool> touch_session(const Context& ctx, std::uint64_t now) {
  return common::wait_for_task(touch_session_async(ctx, now));
}

}  // namespace account
