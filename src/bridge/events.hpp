#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bridge {

// Where pushes to the page go. The shell installs one that carries events and channel messages to
// the web view on the same ordered path as answers; tests install a recorder.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void emit_event(std::string_view name, boost::json::value payload) = 0;
  virtual void send_channel(std::uint64_t channel_id, boost::json::value payload) = 0;
  // An event whose payload replaces all that earlier events of its name carried (a whole list).
  // An outlet that gathers messages may deliver only the newest of those it holds at once.
  virtual void emit_whole_event(std::string_view name, boost::json::value payload) {
    emit_event(name, std::move(payload));
  }
};

void set_outlet(std::shared_ptr<Outlet> outlet);
std::shared_ptr<Outlet> outlet();

// Sends an event to the page; dropped when no page is attached.
void emit_event(std::string_view name, boost::json::value payload);
// The same for an event that carries the whole of its state (see Outlet::emit_whole_event).
void emit_whole_event(std::string_view name, boost::json::value payload);

// A stream channel that the page passed as an argument.
class ChannelSender {
 public:
  explicit ChannelSender(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  void send(boost::json::value payload) const;

 private:
  std::uint64_t id_;
};

}  // namespace bridge
