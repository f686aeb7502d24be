#include "shell/page_outlet.hpp"

#include "common/guard.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

// Each batch is one call into the page, and a call costs the web process a fixed share however
// small it is; a whole list (app::PageMessages) a millisecond or two more. Messages that keep
// coming (a transfer of many small files sends half a dozen a file, two of them the whole history)
// go together: at most one batch a frame, and one that carries a whole list at most every 100 ms,
// half the tick at which the page shows them; of the lists gathered meanwhile only the newest is
// delivered. A message after a quiet spell goes at once, and a command's answer takes what is
// queued with it (flush()).
constexpr gint64 kFrameGapUs = 16'000;
constexpr gint64 kWholeGapUs = 100'000;

}  // namespace

void PageOutlet::emit_event(std::string_view name, boost::json::value payload) {
  if (messages_.push_event(name, std::move(payload))) schedule_flush();
}

void PageOutlet::emit_whole_event(std::string_view name, boost::json::value payload) {
  if (messages_.push_whole_event(name, std::move(payload))) schedule_flush();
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
    if (auto self = weak.lock()) self->flush_when_due();
  });
}

void PageOutlet::flush_when_due() {
  if (timer_ != 0) return;  // it looks again when it fires
  const gint64 gap_us = messages_.holds_whole_event() ? kWholeGapUs : kFrameGapUs;
  const gint64 wait_us = last_flush_us_ + gap_us - g_get_monotonic_time();
  if (wait_us <= 0) return flush();
  auto* weak = new std::weak_ptr<PageOutlet>(weak_from_this());
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<PageOutlet>*>(data)->lock()) {
          self->timer_ = 0;
          common::guarded("页面消息发送", [&self] { self->flush_when_due(); });
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<PageOutlet>*>(data); });
}

void PageOutlet::flush() {
  // Without a view the messages stay queued: taken, they would count as delivered.
  if (!view_) return;
  std::string batch = messages_.take_batch();
  if (batch.empty()) return;
  last_flush_us_ = g_get_monotonic_time();
  // The batch goes as the argument of one fixed function: as a literal in a new script each time,
  // the web process lexed and interned every list (tens of kB) before parsing it. An argument must
  // be UTF-8; a batch with a stray byte (a file name from disk) goes as a script as before.
  if (g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(batch.c_str()));
    const std::string_view body = app::PageMessages::batch_function();
    webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    return;
  }
  const std::string script = app::PageMessages::batch_script(batch);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace shell
