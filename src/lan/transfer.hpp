#pragma once
// Files between this device and a peer: the receiving handlers, the user's answers and cancels,
// the outgoing send and its upload, and the events both directions share.
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lan/device_info.hpp"
#include "lan/http/exchange.hpp"
#include "lan/service.hpp"
#include "lan/wire.hpp"

namespace lan {

// --- events ---------------------------------------------------------------------------------
struct OutgoingEvent {
  std::string sessionId;
  std::string peerAlias;
  std::string status;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> fileName;
  std::optional<std::string> error;
};
void emit_outgoing(const OutgoingEvent& event);
// "lan://progress" {sessionId, fileId, received, total, direction}.
void emit_progress(const std::string& session_id, const std::string& file_id, std::uint64_t received,
                   std::uint64_t total, const char* direction);

// --- receiving ------------------------------------------------------------------------------
// The handlers of prepare-upload, upload and cancel (mounted on the server's seams).
void handle_prepare_upload(Service service, http::ExchangePtr exchange);
void handle_upload(Service service, http::ExchangePtr exchange);
void handle_cancel(Service service, http::ExchangePtr exchange);
// The offer logic: answers 403, 409 or 200 with the tokens once the user has decided.
Task<http::Response> receive_offer(Service service, std::string sender_ip, PrepareReq request);

// Which sides a cancel may touch: a cancel notice from the network reaches only the transfers of
// the device it came from; the user's own cancel reaches both.
struct CancelScope {
  bool outgoing = true;  // the own send with that id
  bool incoming = true;  // the incoming session with that id (and its answer while it waits)
  // The waiting offer's answer whatever the id: a sender that gives up during the wait does not
  // know the session's id yet. Only its cancel notice may do this; a session that ended must not
  // decline another device's offer that came after it.
  bool any_waiting_offer = false;
  // The address a cancel notice came from: the sides above are narrowed, under the lock that acts,
  // to the transfers whose peer has that address then.
  std::optional<std::string> from;
};
// Ends the cancelled session(s), saves and emits the history, emits "lan://incoming-clear".
Task<void> incoming_cancelled(Service service, std::string session_id, CancelScope scope = {});

// For tests: runs on the blocking pool after a cancel notice's sender was checked and before the
// notice takes effect. An empty function removes it.
void set_cancel_check_hook(std::function<void()> hook);

// The commands' bodies.
Task<void> lan_respond(Service service, std::string session_id, bool accept);
Task<void> lan_cancel(Service service, std::string session_id);
Task<common::Result<boost::json::value>> lan_add_to_shelf(Service service, std::string transfer_id);
common::Status lan_open_inbox();

// --- sending --------------------------------------------------------------------------------
struct LanSendFile {
  bool is_path = true;
  std::string path;
  std::string name;
  std::optional<std::string> mime;
  std::string text;
};
// One item of `files` ("data did not match any variant of untagged enum LanSendFile").
common::Result<LanSendFile> read_lan_send_file(const boost::json::value& value);

struct OutgoingFile {
  std::string id;
  std::filesystem::path path;
  std::string fileName;
  std::string fileType;
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t kMaxSendBytes = 2'147'483'648ULL;
inline constexpr std::size_t kMaxSendFiles = 10;
inline constexpr std::size_t kPieceBytes = 65'536;
// How much of a file an upload reads at once (handed on in pieces of kPieceBytes).
inline constexpr std::size_t kUploadReadAhead = 1 << 20;

// The whole send: null (ok) or the error text.
Task<common::Status> lan_send(std::string peer_id, std::vector<LanSendFile> items, std::optional<std::string> pin);
// One transfer from the offer to the last file. `flag` is the cancel flag of the slot (reserved by
// lan_send); the slot is emptied when the transfer ends.
Task<common::Status> run_send(Service service, LanPeer peer, std::vector<OutgoingFile> files,
                              std::optional<std::string> pin, DeviceInfo info, Flag flag);
// The time-out of one upload in seconds: min(size / 80,000, 21,540) + 60.
std::uint64_t upload_timeout_seconds(std::uint64_t size);
// Tells a peer that a send is cancelled (5 s, everything ignored).
Task<void> send_cancel(std::string ip, std::uint16_t port, std::string fingerprint, std::string session_id);

// --- avatars --------------------------------------------------------------------------------
void handle_avatar(Service service, http::ExchangePtr exchange);
Task<void> fetch_peer_avatar(Service service, LanPeer peer, bool force);
Task<void> refresh_avatars(Service service, bool force);
Task<void> avatar_task(Service service, LanPeer peer, bool is_new);
Task<void> load_avatar_index(Service service);
void emit_avatars(const std::map<std::string, std::string>& avatars);

// Mounts the handlers above on the server's seams and the avatar parts on the service's.
void install_transfer_parts();

// lan_send, lan_respond, lan_cancel, lan_add_to_shelf, lan_open_inbox, lan_avatars.
void register_transfer_commands(bridge::CommandTable& table);

}  // namespace lan
