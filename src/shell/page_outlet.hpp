#pragma once
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>

#include "app/page_messages.hpp"
#include "bridge/events.hpp"

namespace shell {

// Carries events and stream-channel messages to the page, from any thread, on one numbered path
// (see app::PageMessages); command answers take last_seq() so they never overtake them.
class PageOutlet : public bridge::Outlet, public std::enable_shared_from_this<PageOutlet> {
 public:
  void emit_event(std::string_view name, boost::json::value payload) override;
  void emit_whole_event(std::string_view name, boost::json::value payload) override;
  void send_channel(std::uint64_t channel_id, boost::json::value payload) override;

  std::uint64_t last_seq() const { return messages_.last_seq(); }

  // Main thread: the view that receives the messages (nullptr when it is gone).
  void attach(WebKitWebView* view);
  // Main thread: a new document was committed in the view.
  void page_started();
  // Main thread: hands everything queued to the page now (a command's answer is about to name it).
  void flush();

 private:
  void schedule_flush();
  void flush_when_due();

  app::PageMessages messages_;
  // Main thread only:
  WebKitWebView* view_ = nullptr;
  gint64 last_flush_us_ = 0;
  guint timer_ = 0;
};

}  // namespace shell
