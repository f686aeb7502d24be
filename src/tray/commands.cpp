#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "app/settings.hpp"
#include "bridge/dispatcher.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "tray/tray.hpp"

namespace tray {
namespace {

std::mutex g_installer_lock;
QuitInstaller g_installer;

// tray.json: a missing, unreadable or invalid file reads as a hint not yet shown.
bool hint_already_shown(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  auto value = common::parse_json_text(ss.str());
  if (!value || !value->is_object()) return false;
  const auto* shown = value->as_object().if_contains("hintShown");
  return shown && shown->is_bool() && shown->as_bool();
}

// Tells the user once per data directory where the window went. The notice is shown only once the
// file that remembers it has been written, so a failed write means it is offered again next time.
void offer_hint(Controller& controller) {
  auto dir = common::app_data_dir();
  if (!dir) return;
  const auto file = *dir / kTrayHintFile;
  if (hint_already_shown(file)) return;
  boost::json::object doc;
  doc["hintShown"] = true;
  if (!docs::write_file_atomic(file, common::to_document_text(doc))) return;
  (void)controller.outputs().notify(kHintText);
}

bridge::Answer hide_to_tray() {
  auto c = current();
  if (!c || !c->has_tray_icon()) return common::fail("托盘没有建好");
  if (!c->window().exists()) return common::fail("找不到主窗口");
  Q_CHECK(c->window().hide());
  offer_hint(*c);
  return nullptr;
}

bridge::Answer show() {
  if (auto c = current()) {
    c->take_tray_flash();
    c->show_main_window();
  }
  return nullptr;
}

bridge::Answer quit() {
  auto c = current();
  if (c) c->clear_pending_quit();
  // Updates come from the product service; in local mode a leftover download is never installed.
  if (!common::trim_unicode_space(app::service_base_url()).empty()) {
    QuitInstaller installer;
    {
      std::lock_guard lock(g_installer_lock);
      installer = g_installer;
    }
    if (installer) {
      if (auto error = installer()) (void)common::append_log("error", fmt::format("退出时安装更新失败: {}", *error));
    }
  }
  if (c) {
    c->outputs().exit(0);
  } else {
    bridge::request_exit(0);
  }
  return nullptr;
}

}  // namespace

void set_quit_installer(QuitInstaller installer) {
  std::lock_guard lock(g_installer_lock);
  g_installer = std::move(installer);
}

// The tray's state and the window it hides and shows belong to the main thread, like the tray
// menu that changes them too.
void register_commands(bridge::CommandTable& table) {
  table.add_sync_main("app_hide_to_tray", [](const bridge::Args&) { return hide_to_tray(); });
  table.add_sync_main("app_show", [](const bridge::Args&) { return show(); });
  table.add_sync_main("app_quit", [](const bridge::Args&) { return quit(); });
  table.add_sync_main("app_quit_cancel", [](const bridge::Args&) -> bridge::Answer {
    if (auto c = current()) c->clear_pending_quit();
    return nullptr;
  });
  table.add_sync_main("tray_flash_stop", [](const bridge::Args&) -> bridge::Answer {
    take_tray_flash();
    return nullptr;
  });
}

}  // namespace tray
