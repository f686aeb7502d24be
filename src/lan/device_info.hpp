#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lan {

// The LAN service's port: TCP for its HTTPS server, UDP for discovery; a device record without a
// port means it.
inline constexpr std::uint16_t kLanPort = 53317;

// The LocalSend v2 device record: the identity a device states about itself on the network.
struct DeviceInfo {
  std::string alias;
  std::string version;
  std::optional<std::string> deviceModel;
  std::optional<std::string> deviceType;
  std::string fingerprint;
  std::uint16_t port = 53317;
  std::string protocol = "https";
  bool download = false;
  std::optional<bool> announce;

  bool operator==(const DeviceInfo&) const = default;
};

// Why a record could not be read. A syntax error is malformed JSON (early end, a tenth array
// element, nesting deeper than 128 levels, text after the value); a data error is well-formed JSON
// that is not the record (wrong type, port out of range, missing or repeated field, short array).
struct DeviceInfoError {
  enum class Kind { Syntax, Data } kind = Kind::Syntax;
  // The member the error lies in: its key (object form) or "[i]" (array form); empty when the
  // error is about the record as a whole.
  std::string member;
  // The reader's description with its position ("missing field `version` at line 1 column 13").
  std::string message;

  // "port: invalid type: …" when the error lies in a member, the message alone otherwise.
  std::string text() const;
};

struct DeviceInfoRead {
  std::optional<DeviceInfo> info;
  DeviceInfoError error;
  explicit operator bool() const { return info.has_value(); }
};

// Reads one record from `bytes` in one pass, without building a document; only white space may
// follow the value. Unknown keys are skipped whatever their value; a known key seen twice is an
// error.
DeviceInfoRead read_device_info(std::string_view bytes);

// Takes the record from a value already parsed (announcement datagrams): a key repeated in the
// datagram has already collapsed to its last occurrence; the rules are those of the reader.
DeviceInfoRead device_info_from_value(const boost::json::value& value);

// Appends the compact JSON form: alias, version, deviceModel?, deviceType?, fingerprint, port,
// protocol, download, announce?; absent optional members are left out, never written as null.
void write_device_info(std::string& out, const DeviceInfo& info);
std::string device_info_json(const DeviceInfo& info);

}  // namespace lan
