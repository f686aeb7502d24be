#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/config.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace account {

// The credential-store entry that keeps the session token (a bearer secret, never in account.json).
inline constexpr std::string_view kSessionTokenEntry = "account-session";

// account.json: nickname, bound address, and the session granted when the address was verified.
struct AccountFile {
  std::uint32_t version = 1;
  std::string nickname;
  std::string email;                // trimmed, lower case; "" when none is bound
  std::uint64_t email_verified_at = 0;
  // The session token. Kept in the credential store; nullopt means "not looked up": writing leaves
  // the stored token as it is. A token found in an older account.json is carried here and moves to
  // the store on the next write.
  std::optional<std::string> session_token;
  std::uint64_t session_expires_at = 0;  // Unix ms; 0: no end known

  const std::string& token() const;  // "" when none (or not looked up)
};

// Parses the document: an object of the six keys (unknown keys ignored, a repeated key refused) or
// an array of three to six values in key order. Errors: "账号数据损坏".
common::Result<AccountFile> parse_account_file(std::string_view text);

// The written form: two-space indent, keys in order, sessionToken only when set and not empty,
// sessionExpiresAt only when not 0, no line break at the end.
std::string serialize_account_file(const AccountFile& file);

// Whether a session is valid at `now`: a token, and no end or an end after `now`.
bool session_valid_at(std::string_view token, std::uint64_t expires_at, std::uint64_t now);

enum class Token { Skip, Read };

// Loads account.json (the default document when there is none; never creates it). With
// Token::Read the session token is looked up in the credential store when the file holds none.
// Errors: the data directory's text, "读取账号失败: {}", "账号数据损坏".
common::Result<AccountFile> load_account_file(const Context& ctx, Token token = Token::Skip);

// Writes account.json atomically; a set session_token goes to the credential store first (an empty
// one removes the entry). Callers that change the account hold ctx.file_lock() from their load to
// this write. Errors: "保存账号失败: {}".
common::Status write_account_file(const Context& ctx, const AccountFile& file);

// Session rules at a trusted time `now` (Unix ms).
common::Result<bool> has_valid_session(const Context& ctx, std::uint64_t now);
// The token of a valid session, or "请重新验证邮箱".
common::Result<std::string> require_session_token(const Context& ctx, std::uint64_t now);
// The token of a valid session at the trusted time, or "请先到「账号」验证邮箱".
common::Task<common::Result<std::string>> require_account_session_async(const Context& ctx);
// The same, waiting on the calling thread (never a thread of the run time).
common::Result<std::string> require_account_session(const Context& ctx);

// Confirms the session with the service at most once per interval after a decisive answer (200 or
// 401); answers whether the session is valid after the touch.
common::Task<common::Result<bool>> touch_session_async(const Context& ctx, std::uint64_t now);
// The same, waiting on the calling thread (never a thread of the run time).
common::Result<bool> touch_session(const Context& ctx, std::uint64_t now);

}  // namespace account
