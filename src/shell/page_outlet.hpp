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
  void send_channel(std::uint64_t channel_id, boost::json::value payload) override;

  std::uint64_t last_seq() const { return messages_.last_seq(); }

  // Main thread: the view that receives the messages (nullptr when it is gone).
  void attach(WebKitWebView* view);
  // Main thread: a new document was committed in the view.
  void page_started();

 private:
  void schedule_flush();
  void flush();

  app::PageMessages messages_;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace shell
