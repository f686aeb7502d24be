#include "shell/page_outlet.hpp"

#include "shell/main_thread.hpp"

namespace shell {

void PageOutlet::emit_event(std::string_view name, boost::json::value payload) {
  if (messages_.push_event(name, std::move(payload))) schedule_flush();
}

void PageOutlet::send_channel(std::uint64_t channel_id, boost::json::value payload) {
  if (messages_.push_channel(channel_id, std::move(payload))) schedule_flush();
}

void PageOutlet::attach(WebKitWebView* view) { view_ = view; }

void PageOutlet::page_started() {
  messages_.page_started();
}

void PageOutlet::schedule_flush() {
  std::weak_ptr<PageOutlet> weak = weak_from_this();
  on_main_thread([weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void PageOutlet::flush() {
  std::string script = messages_.take_script();
  if (script.empty() || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace shell
