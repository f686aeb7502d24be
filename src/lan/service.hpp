#pragma once
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "lan/async.hpp"
#include "lan/peer.hpp"
#include "lan/sessions.hpp"
#include "lan/transfers.hpp"

namespace bridge { class CommandTable; }

namespace lan {

inline constexpr const char* kNotStarted = "邻座还没启动";
inline constexpr const char* kUnnamed = "未命名";

// The chosen IPv4 addresses and the multicast socket bound to 0.0.0.0:53317 (built whole by
// open_lan_interfaces, never changed afterwards).
struct NetState {
  std::vector<boost::asio::ip::address_v4> addrs;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
};

// How lan_stop ends the HTTPS server. The server installs its shutdown action when it runs; a
// shutdown asked for before that is remembered and carried out when the action arrives.
class ServerHandle {
 public:
  void on_shutdown(std::function<void()> action);
  void shutdown();
  bool shutdown_requested() const;

 private:
  mutable std::mutex lock_;
  bool requested_ = false;
  std::function<void()> action_;
};

// The service's main state, behind `LanService::state`.
struct LanState {
  std::string alias;
  std::string fingerprint;
  std::string cert_pem;
  std::string key_pem;  // plain PEM, in memory only
  std::vector<LanTransfer> transfers;  // newest first, at most 200
  std::unordered_map<std::string, LanPeer> peers;
  bool visible = true;
  std::optional<IncomingSession> incoming;  // the one offer waiting or being received
  std::shared_ptr<AnswerSender> answer;     // the waiting offer's answer channel
  std::optional<OutgoingSession> outgoing;  // the one send under way
};

// One colleague's shared works as the last refresh saw them.
struct PeerCatalog {
  std::string peer_id;
  std::string alias;
  bool online = false;
  boost::json::array items;  // work cards
};

// The running LAN service, shared by the slot, its tasks, the HTTPS handlers and the commands in
// flight. Lock order: `state` before `net`, never the other way round; no lock across I/O or an
// event.
class LanService {
 public:
  explicit LanService(LanState initial);

  Signal stop;  // lan_stop sets it; the discovery loop waits on it
  std::shared_ptr<ServerHandle> server = std::make_shared<ServerHandle>();
  Guarded<LanState> state;
  Guarded<std::shared_ptr<NetState>> net;
  Signal net_changed;
  std::mutex mdns_lock;
  std::shared_ptr<void> mdns;
  Guarded<std::map<std::string, std::string>> avatars;
  Guarded<std::map<std::string, std::uint64_t>> avatar_tried_at;
  std::atomic<bool> probe_busy{false};
  // The server listens, or has ended (it could not bind): announcing this device waits for it,
  // or peers that hear the announcement send to a closed port.
  std::atomic<bool> server_ready{false};
  Guarded<std::vector<PeerCatalog>> work_catalogs;  // replaced whole by each work-catalog refresh
};

using Service = std::shared_ptr<LanService>;

// What the neighbouring parts of the service plug in (the HTTPS server, discovery, the network
// side, probing, avatars). A missing part is simply not run.
struct Seams {
  std::function<Task<void>(Service, std::string cert_pem, std::string key_pem)> run_server;
  std::function<Task<void>(Service)> discovery_loop;
  // The chosen addresses, or the error text that becomes "lan://error".
  std::function<Task<common::Status>(Service)> open_interfaces;
  std::function<Task<void>(Service)> probe_known_peers;
  std::function<Task<void>(Service)> load_avatar_index;
  std::function<Task<void>(Service, bool force)> refresh_avatars;
  // Fetches a product peer's avatar after a sighting (`is_new`: its first in this table).
  std::function<Task<void>(Service, LanPeer peer, bool is_new)> avatar_task;
};
Seams& seams();

// The running service, or "邻座还没启动".
common::Result<Service> lan_handle();

// Copies of every peer, under the state lock.
Task<std::vector<LanPeer>> snapshot_peers(Service service);
// Drops peers not seen for more than 30,000 ms; emits "lan://peers" when any went.
Task<void> expire_peers(Service service);
// Adds a record at the front of the service's history (cut to 200), saves and emits; answers the
// record's id.
Task<std::string> push_history(Service service, LanTransfer record);
// Closes a record of the history by id (the first match from the front); saves and emits in every
// case.
Task<void> finish_history(Service service, std::string id, std::string status, std::optional<std::string> error,
                          std::optional<std::string> path);

// "lan://peers" {"peers": [...]}.
void emit_peers(const std::vector<LanPeer>& peers);
// "lan://error" {"message": text}.
void emit_lan_error(std::string_view message);

struct LanInfo {
  bool visible = true;
  std::string alias;
  std::string fingerprint;
  std::vector<std::string> ips;
};
boost::json::value lan_info_value(const LanInfo& info);
Task<LanInfo> lan_info(Service service);

// The user's nickname from account.json, trimmed; "未命名" when there is none.
std::string local_alias();

// The folder lan-outbox in the data folder, created when missing ("无法创建发件目录: {}").
common::Result<std::filesystem::path> lan_outbox_dir();
// Deletes the files in lan-outbox last written more than 24 hours before `now_unix_ms`.
void clean_outbox(std::uint64_t now_unix_ms);

// The commands' bodies.
Task<common::Result<LanInfo>> lan_start();
Task<void> lan_stop();
Task<void> start_up_task(Service service);

// lan_start, lan_stop, lan_history.
void register_commands(bridge::CommandTable& table);

}  // namespace lan
