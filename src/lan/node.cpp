#include "lan/node.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "app/commands.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "lan/discovery.hpp"
#include "lan/service.hpp"
#include "tray/tray.hpp"

namespace lan {
namespace json = boost::json;

namespace {

class Lines {
 public:
  explicit Lines(std::ostream& out) : out_(out) {}
  void write(const json::value& v) {
    std::lock_guard l(lock_);
    out_ << json::serialize(v) << '\n';
    out_.flush();
  }
  void event(std::string_view name, json::value payload) {
    write(json::object{{"event", name}, {"payload", std::move(payload)}});
  }

 private:
  std::mutex lock_;
  std::ostream& out_;
};

class LineOutlet : public bridge::Outlet {
 public:
  explicit LineOutlet(Lines& lines) : lines_(lines) {}
  void emit_event(std::string_view name, json::value payload) override { lines_.event(name, std::move(payload)); }
  void send_channel(std::uint64_t id, json::value payload) override {
    lines_.write(json::object{{"channel", id}, {"payload", std::move(payload)}});
  }

 private:
  Lines& lines_;
};

// No window on screen: it counts as hidden, so it always needs attention.
class HiddenWindow : public tray::MainWindow {
 public:
  bool exists() const override { return true; }
  void present() override {}
  common::Status hide() override { return {}; }
  bool needs_attention() const override { return true; }
};

class LineIcon : public tray::TrayIcon {
 public:
  explicit LineIcon(Lines& lines) : lines_(lines) {}
  bool available() const override { return true; }
  void set_image(tray::Image image) override {
    lines_.event("tray://icon", json::value(image == tray::Image::Alert ? "alert" : "normal"));
  }

 private:
  Lines& lines_;
};

}  // namespace

int run_node(std::istream& in, std::ostream& out) {
  // Tests may quicken the discovery tick.
  if (const char* tick = std::getenv("QUILLOMER_LAN_TICK_MS"); tick && *tick)
    discovery_timings().tick = discovery_timings().receive_limit = std::chrono::milliseconds(std::atoi(tick));
  // The input is read on this thread while other threads write lines under the lock: tied to the
  // output (std::cin is tied to std::cout), every read would flush the output's buffer outside the
  // lock, in the middle of another thread's line (lines came out merged, split or with a stray byte).
  // Each line is flushed as it is written, so the tie brings nothing.
  in.tie(nullptr);
  Lines lines(out);
  bridge::set_outlet(std::make_shared<LineOutlet>(lines));
  tray::Outputs outputs{
      .emit = [&lines](std::string_view event, json::value payload) { lines.event(event, std::move(payload)); },
      .exit = [](int) {},
      .notify =
          [&lines](std::string_view body) {
            lines.event("tray://notification", json::value(body));
            return common::Status{};
          },
  };
  auto controller = tray::Controller::create(std::make_shared<HiddenWindow>(), common::runtime().io().get_executor(),
                                             std::move(outputs));
  controller->set_icon(std::make_shared<LineIcon>(lines));
  tray::install(controller);

  const bridge::CommandTable table = app::build_command_table();
  bridge::Dispatcher dispatcher(table, common::runtime());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = common::parse_json_text(line);
    if (!call || !call->is_object()) {
      lines.write(json::object{{"error", call ? std::string("not an object") : call.error()}});
      continue;
    }
    const auto& o = call->as_object();
    json::value id = o.contains("id") ? o.at("id") : json::value(nullptr);
    const auto* cmd = o.if_contains("cmd");
    const auto* args = o.if_contains("args");
    if (!cmd || !cmd->is_string()) {
      lines.write(json::object{{"id", id}, {"error", "missing `cmd`"}});
      continue;
    }
    json::object arg_object = args && args->is_object() ? args->as_object() : json::object();
    bool found = dispatcher.dispatch(std::string(cmd->as_string()), std::move(arg_object), [&lines, id](bridge::Answer a) {
      if (a) lines.write(json::object{{"id", id}, {"ok", *a}});
      else lines.write(json::object{{"id", id}, {"error", a.error()}});
    });
    if (!found) lines.write(json::object{{"id", id}, {"error", bridge::not_found_text(cmd->as_string())}});
  }
  // End of input: stop the service and let its tasks wind down.
  (void)bridge::call(dispatcher, "lan_stop", {});
  tray::uninstall();
  bridge::set_outlet(nullptr);
  common::shutdown_runtime();
  return 0;
}

}  // namespace lan
