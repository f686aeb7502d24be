/*
 * Keeps one process-wide outlet behind a mutex and forwards events and channel messages to it;
 * with none set, they are dropped.
 */
#include "bridge/events.hpp"

#include <mutex>

namespace bridge {
namespace {
std::mutex g_lock;
std::shared_ptr<Outlet> g_outlet;
}  // namespace

void set_outlet(std::shared_ptr<Outlet> o) {
  std::lock_guard lock(g_lock);
  g_outlet = std::move(o);
}

std::shared_ptr<Outlet> outlet() {
  std::lock_guard lock(g_lock);
  // The caller gets its own reference, so the outlet runs outside the lock and survives a
  // concurrent set_outlet.
  return g_outlet;
}

void emit_event(std::string_view name, boost::json::value payload) {
  if (auto o = outlet()) o->emit_event(name, std::move(payload));
}

void emit_whole_event(std::string_view name, boost::json::value payload) {
  if (auto o = outlet()) o->emit_whole_event(name, std::move(payload));
}

void ChannelSender::send(boost::json::value payload) const {
  if (auto o = outlet()) o->send_channel(id_, std::move(payload));
}

}  // namespace bridge
