#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lan/async.hpp"

namespace lan {

// One record of the transfer history. Member order is the key order of every JSON form.
struct LanTransfer {
  std::string id;
  std::string direction;  // "out" or "in"
  std::string peerAlias;
  std::string peerId;
  std::string fileName;
  std::uint64_t size = 0;
  std::optional<std::string> path;
  std::string status;  // "sending", "receiving", "done", "failed", "cancelled", "rejected"
  std::optional<std::string> error;
  std::uint64_t createdAt = 0;
  std::optional<std::uint64_t> finishedAt;

  bool operator==(const LanTransfer&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 200;
inline constexpr const char* kTransfersFile = "lan-transfers.json";
inline constexpr const char* kInterruptedText = "程序退出时传输中断";

// A record as a JSON object in field order, optional members left out.
boost::json::value transfer_value(const LanTransfer& t);
boost::json::value transfers_value(const std::vector<LanTransfer>& list);
// The document text: {"version": 1, "items": [first 200]} pretty-printed, no trailing newline.
std::string transfers_document_text(const std::vector<LanTransfer>& list);
// Parses a document; an error names what is wrong (English).
common::Result<std::vector<LanTransfer>> parse_transfers_document(std::string_view text);

// The history as stored; empty when the document is missing or unreadable. Records still open
// ("sending", "receiving") belonged to a run that ended mid-transfer: they come back "failed" with
// the load time and "程序退出时传输中断".
std::vector<LanTransfer> load_transfers();
// Writes the document (the first 200 records) through a temporary file and a rename; a write
// that began before a newer one finished never replaces it. "写入邻座记录失败: {}".
common::Status save_transfers(const std::vector<LanTransfer>& list);
// "lan://history" {"items": [all records]}.
void emit_history(const std::vector<LanTransfer>& list);

// After a change: sends the copy as "lan://history" at once and hands it to the history's writer,
// which saves it on the blocking pool without holding up the caller. `ticket` is taken where the
// copy is made (under the state lock): of two copies, the one with the newer ticket is saved last
// whatever order they arrive in. A failed save is ignored (the event and the memory hold).
std::uint64_t history_ticket();
void keep_history(std::vector<LanTransfer> list, std::uint64_t ticket);
// Blocks until every copy handed to the writer is saved (service stop and start, tests).
void flush_history();

// A new UUID version 4 text for record and session ids.
std::string new_uuid_v4();

}  // namespace lan
