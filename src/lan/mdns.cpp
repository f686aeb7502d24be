/*
 * Registers one IPv4 address and one service with the system's Avahi daemon and keeps them
 * registered for as long as the returned handle lives. advertise() builds a Responder and calls
 * start(), which connects, queues the records through publish() and only then starts the poll
 * thread. From there the daemon's answers arrive as callbacks on that thread, where a name
 * collision leads through rename() back into publish(). Refusals end in a flag that advertise()
 * reads once before it hands out the handle.
 */
#include "lan/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>

#include <mutex>

#include "common/log.hpp"

namespace lan {
namespace {

constexpr const char* kServiceType = "_localsend._tcp";
constexpr std::uint16_t kPort = 53317;

// One registration on the daemon; its callbacks run on the threaded poll's own thread.
class Responder {
 public:
  Responder(std::string instance, boost::asio::ip::address_v4 address, std::string fingerprint)
      : name_(instance), host_(instance), address_(address), txt_("fn=" + fingerprint) {}

  // The poll thread stops first so that no callback can run on a half-destroyed object. The poll
  // is freed last because the client's watches belong to it. Each check covers a start() that gave
  // up early.
  ~Responder() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too: the records are withdrawn
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // False with the reason when the daemon cannot be reached.
  bool start(std::string& why) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      why = "no memory";
      return false;
    }
    int error = 0;
    // Without the no-fail flag, creation fails at once when the daemon is not running, so start()
    // can report it.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &Responder::on_client, this, &error);
    if (!client_) {
      why = avahi_strerror(error);
      return false;
    }
    // Registered here, before the poll thread runs, rather than from inside avahi_client_new.
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) publish();
    if (avahi_threaded_poll_start(poll_) < 0) {
      why = "cannot start the mDNS thread";
      return false;
    }
    return true;
  }

  bool failed() const {
    std::lock_guard l(lock_);
    return failed_;
  }

 private:
  static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
    auto* r = static_cast<Responder*>(self);
    if (!r->client_) return;  // still inside avahi_client_new: start() registers
    (void)c;
    if (state == AVAHI_CLIENT_S_RUNNING) {
      if (!r->group_) r->publish();
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      if (r->group_) avahi_entry_group_reset(r->group_);
    }
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* r = static_cast<Responder*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another device holds the name: take Avahi's alternative ("Quillomer #2") and stay visible.
      (void)g;
      r->rename();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      std::lock_guard l(r->lock_);
      r->failed_ = true;
    }
  }

  void publish() {
    if (!group_) group_ = avahi_entry_group_new(client_, &Responder::on_group, this);
    if (!group_) return fail();
    const std::string host = host_ + ".local";
    AvahiAddress addr{};
    addr.proto = AVAHI_PROTO_INET;
    addr.data.ipv4.address = htonl(address_.to_uint());
    // No reverse (PTR) record: the daemon's own host name already answers for this address.
    int rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                           host.c_str(), &addr);
    if (rc == AVAHI_ERR_COLLISION) return rename();
    if (rc < 0) return fail();
    rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name_.c_str(),
                                       kServiceType, nullptr, host.c_str(), kPort, txt_.c_str(), nullptr);
    // A clash within this machine's daemon is returned here directly; one with another device
    // shows up only after the commit, through on_group().
    if (rc == AVAHI_ERR_COLLISION) return rename();
    if (rc < 0 || avahi_entry_group_commit(group_) < 0) return fail();
  }

  void rename() {
    // Ends the mutual recursion with publish(): 16 renames are tried, the 17th call fails.
    if (++renames_ > kMaxRenames) return fail();
    char* alt = avahi_alternative_service_name(name_.c_str());
    name_ = alt;
    avahi_free(alt);
    char* alt_host = avahi_alternative_host_name(host_.c_str());
    host_ = alt_host;
    avahi_free(alt_host);
    // Empties the group, so an address queued before the service collided is not added a second
    // time under the new name.
    avahi_entry_group_reset(group_);
    publish();
  }

  void fail() {
    std::lock_guard l(lock_);
    failed_ = true;
  }

  std::string name_;
  std::string host_;
  boost::asio::ip::address_v4 address_;
  std::string txt_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  static constexpr int kMaxRenames = 16;
  int renames_ = 0;
  // Guards failed_ alone; the names and the group are used by start() before the poll thread runs,
  // and by its callbacks afterwards.
  mutable std::mutex lock_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<void> advertise(const std::string& instance, const boost::asio::ip::address_v4& address,
                                const std::string& fingerprint) {
  auto r = std::make_shared<Responder>(instance, address, fingerprint);
  std::string why;
  if (!r->start(why)) {
    static std::once_flag once;
    std::call_once(once, [&] { (void)common::append_log("warn", fmt::format("mDNS 广播不可用: {}", why)); });
    return nullptr;
  }
  // Catches records refused up to this point; a later failure only sets the flag.
  if (r->failed()) return nullptr;
  return r;
}

}  // namespace lan
