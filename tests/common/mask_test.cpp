/*
 * Runs a table of texts through the secret masking and compares the whole result, so text around a
 * secret must survive unchanged. The rows cover keys that start with "sk-", bearer tokens in any
 * letter case and an access token in a URL.
 */
#include <gtest/gtest.h>

#include "common/mask.hpp"

namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string out;
};

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, HidesEverySecret) { EXPECT_EQ(common::mask_secrets(GetParam().in), GetParam().out); }

// A key ends at the first character other than a letter, digit, "_" or "-", so the full stop in
// the first row stays. A bearer token runs on to white space, Unicode blanks included. The prefix
// also matches inside a word, as "task-123" shows, and "Bearer sk-secret1" yields one mask, not
// two.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskSecrets,
    ::testing::Values(
        MaskCase{"key_then_full_stop", "key sk-abc_DEF-123. next", "key sk-***. next"},
        MaskCase{"two_keys", "a sk-one b sk-two", "a sk-*** b sk-***"},
        MaskCase{"word_containing_prefix", "task-123 done", "task-*** done"},
        MaskCase{"bare_prefix", "sk-", "sk-***"},
        MaskCase{"upper_bearer_keeps_rest", "BEARER tok.en-1 and more", "BEARER *** and more"},
        MaskCase{"two_bearers_mixed_case", "Authorization: Bearer a1 / bEaReR b2", "Authorization: Bearer *** / bEaReR ***"},
        MaskCase{"bearer_at_end", "header bearer ", "header bearer ***"},
        MaskCase{"bearer_token_ends_at_ideographic_space", "bearer abc\xe3\x80\x80rest", "bearer ***\xe3\x80\x80rest"},
        MaskCase{"bearer_token_ends_at_nbsp", "bearer abc\xc2\xa0rest", "bearer ***\xc2\xa0rest"},
        MaskCase{"bearer_token_keeps_non_space_unicode", "bearer 令牌x next", "bearer *** next"},
        MaskCase{"bearer_with_key", "Bearer sk-secret1 ok", "Bearer *** ok"},
        MaskCase{"robot_secrets_last", "https://oapi.example/robot/send?access_token=abc123&x=1",
                 "https://oapi.example/robot/send?access_token=***&x=1"},
        MaskCase{"plain_text_unchanged", "你好，世界 no secrets here", "你好，世界 no secrets here"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
