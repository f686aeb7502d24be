/*
 * Pins down the updater's pure text functions: which version counts as newer, how error texts are
 * trimmed, cut and reworded for the user, and how a base address becomes the update endpoint.
 * Nearly all of it is tables of input and expected output, run in a loop that prints the failing
 * input. The expected strings are what the user reads, so a change of wording in the updater has
 * to be made here too.
 */
#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace {
using updater::UpdateError;

TEST(UpdaterVersions, SemanticVersioningOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Rows worth knowing: "1.0" and "01.0.0" are not valid semantic versions, so they are not newer
  // even than 0.1.3. Build metadata does count here: "+b" beats "+a", and "+a" beats none. Leading
  // "v" letters and outer spaces are ignored.
  const Case cases[] = {
      {"0.1.4", "0.1.3", true},      {"v0.1.4", "0.1.4", false},      {"VV0.2.0", "v0.1.9", true},
      {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.2", "1.0.0-rc.10", false}, {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-beta", "1.0.0-alpha.9", true}, {"1.0.0-1", "1.0.0-alpha", false}, {"0.10.0", "0.9.9", true},
      {"1.0", "0.1.3", false},       {"01.0.0", "0.1.3", false},      {" 2.0.0 ", "1.9.9", true},
      {"1.0.0+b", "1.0.0+a", true},  {"1.0.0+a", "1.0.0", true},      {"x.y.z", "0.0.1", false},
      // Numeric pre-release identifiers have any length: compared as numbers, never converted.
      {"1.0.0-99999999999999999999", "1.0.0-99999999999999999998", true},
      {"1.0.0-100000000000000000000", "1.0.0-99999999999999999999", true},
      {"1.0.0-2", "1.0.0-10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::version_is_newer(c.a, c.b), c.newer) << c.a << " > " << c.b;
}

TEST(UpdaterWording, CutsAt80Characters) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "错";
  // Trimming comes before counting: 84 characters with the spaces, 80 without, so nothing is cut.
  EXPECT_EQ(updater::cut_error_text("  " + eighty + "  "), eighty);
  // The limit counts characters, not bytes (each of these takes three in UTF-8). The 81st is
  // replaced by the ellipsis, which comes on top of the 80.
  EXPECT_EQ(updater::cut_error_text(eighty + "尾"), eighty + "…");
}

TEST(UpdaterWording, ErrorTexts) {
  struct Case {
    UpdateError error;
    bool during_download;
    const char* expected;
  };
  auto other = [](std::string t) { return UpdateError{UpdateError::Kind::Other, std::move(t)}; };
  // The flag puts the "下载中断：" prefix before the text, except for signature errors, which read the
  // same in both phases. Blank text counts as a failed connection. Addresses are removed whatever
  // the case of their scheme, up to a space, quote or closing bracket, and the spaces around them
  // stay, hence the double space in "see  for more".
  const Case cases[] = {
      {UpdateError{UpdateError::Kind::SignatureBase64, "x"}, false, "安装包签名不对，已停止安装"},
      {UpdateError{UpdateError::Kind::SignatureUtf8, "x"}, true, "安装包签名不对，已停止安装"},
      {other("bad Minisign data"), false, "安装包签名不对，已停止安装"},
      {other("Connection refused at https://svc.example.com/update?token=x"), false, "连不上更新服务器"},
      {other("Connection refused at https://svc.example.com/update"), true, "下载中断：连不上更新服务器"},
      {other("operation timed out"), false, "更新服务器长时间没有响应"},
      {other("Timeout was reached"), true, "下载中断：更新服务器长时间没有响应"},
      {other("unsupported platform"), false, "unsupported platform"},
      {other("Unsupported OS"), false, "当前系统暂不支持自动更新"},
      {other("could not fetch a valid release JSON"), false, "更新信息格式不对"},
      {other("disk is full"), true, "下载中断：disk is full"},
      {other("   "), true, "下载中断：连不上更新服务器"},
      {other(""), false, "连不上更新服务器"},
      {other("see https://a.example/x for more"), false, "see  for more"},
      {other("refused (https://a/b) now"), false, "refused () now"},
      {other("at <HTTP://a/b>, 'http://c' and \"https://d\"\tend"), false, "at <>, '' and \"\"\tend"},
      {other("程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新"), false,
       "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::update_error_message(c.error, c.during_download), c.expected) << c.error.text;
}

TEST(UpdaterEndpoint, BaseAddressToEndpoint) {
  // The double-brace placeholders stay in the result as literal text. Outer blanks and all
  // trailing slashes go first; a base that is then empty gets the local-mode text, while one
  // without a scheme or a host is invalid.
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.example.com", "https://svc.example.com/update/{{target}}-{{arch}}"},
      {" https://svc.example.com/// ", "https://svc.example.com/update/{{target}}-{{arch}}"},
      {" \t ", "本地模式没有更新地址"},
      {"svc.example.com", "更新地址无效"},
      {"https://", "更新地址无效"},
  };
  for (const auto& [base, expected] : cases) {
    auto r = updater::update_endpoint(base);
    EXPECT_EQ(r ? *r : r.error(), expected) << base;
  }
}

}  // namespace
