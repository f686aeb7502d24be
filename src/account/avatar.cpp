/*
 * Keeps one JPEG as avatar.jpg in the data directory and answers with its path as JSON, or null
 * when there is none. Setting decodes and checks the picture before the old file is replaced, so a
 * refused one changes nothing.
 */
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "account/commands.hpp"
#include "common/base64.hpp"
#include "common/data_dir.hpp"
#include "common/os_error.hpp"
#include "docs/atomic.hpp"

namespace account {
namespace json = boost::json;

namespace {

// Applies to the decoded bytes: 400000 exactly still passes, which is about 533336 characters of
// base64.
constexpr size_t kAvatarLimit = 400000;

// JSON text must be UTF-8 but a file name may hold other bytes. Those are replaced, so the result
// can differ from the real path.
std::string display_path(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  gchar* valid = g_utf8_make_valid(raw.c_str(), static_cast<gssize>(raw.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

common::Result<std::filesystem::path> avatar_file() {
  Q_TRY(dir, common::app_data_dir());
  return dir / "avatar.jpg";
}

}  // namespace

common::Result<json::value> avatar_path() {
  Q_TRY(path, avatar_file());
  std::error_code ec;
  // Doesn't follow links: a symlink of this name counts as no avatar.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return json::value(nullptr);
  return json::value(display_path(path));
}

common::Result<json::value> set_avatar(std::string_view contents_base64) {
  auto bytes = common::base64_decode(contents_base64);
  if (!bytes) return common::fail("头像数据不是合法的 base64");
  if (bytes->size() > kAvatarLimit) return common::fail("头像太大");
  // The size test guards the indexing. The casts matter where char is signed, as 0xFF would read
  // as -1 and never match.
  if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xD8 || static_cast<unsigned char>((*bytes)[2]) != 0xFF)
    return common::fail("头像须是 JPEG");
  Q_TRY(path, avatar_file());
  // Replaced in one step: a colleague's copy reading it over the LAN never gets half a picture.
  if (auto written = docs::write_file_atomic(path, *bytes); !written)
    return common::fail(fmt::format("保存头像失败: {}", written.error()));
  return json::value(display_path(path));
}

common::Result<json::value> clear_avatar() {
  Q_TRY(path, avatar_file());
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // Nothing to remove is a success, so clearing twice is fine.
  if (ec || !std::filesystem::exists(status)) return json::value(nullptr);
  if (::unlink(path.c_str()) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    return common::fail(
        fmt::format("移除头像失败: {}", common::os_error_text(err)));
  }
  return json::value(nullptr);
}

}  // namespace account
