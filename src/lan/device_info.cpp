/*
 * Reads and writes the JSON device record. read_device_info feeds the bytes to a Boost.JSON parser
 * whose Handler fills a DeviceInfo as the events arrive; a value first goes through start_value,
 * which decides the field it belongs to, and then, unless skipped, through a type check for that
 * field. The first violation is stored in the handler and stops the parser, and read_device_info
 * adds the position to the message. A value already parsed is serialized and read again, so both
 * inputs obey one set of rules. write_device_info builds the text directly, member by member.
 */
#include "lan/device_info.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.hpp"

namespace lan {
namespace json = boost::json;

namespace {

// The numbers serve as indexes into kNames and `seen` and are also the element positions of the
// array form, so the order here must match kNames. finish_array also relies on kFingerprint being
// the last required position.
enum Field { kAlias, kVersion, kDeviceModel, kDeviceType, kFingerprint, kPort, kProtocol, kDownload, kAnnounce };
constexpr std::array<std::string_view, 9> kNames = {"alias",       "version", "deviceModel", "deviceType", "fingerprint",
                                                    "port",        "protocol", "download",   "announce"};
constexpr int kSkip = -1;  // a value nobody reads (unknown key, or inside such a value)
constexpr int kRoot = -2;  // the document's own value
constexpr std::string_view kStruct = "struct DeviceInfo";
constexpr std::string_view kStructSeq = "struct DeviceInfo with 9 elements";

std::string_view expected_of(int field) {
  switch (field) {
    case kPort: return "u16";
    case kDownload:
    case kAnnounce: return "a boolean";
    default: return "a string";
  }
}

// The SAX handler: one pass, no tree. `depth` counts the record's own levels (1 inside the record);
// the values of unknown keys are skipped by counting their nesting in `skip`.
struct Handler {
  // Boost.JSON requires these limits of a handler; the largest size_t switches them off, so
  // nesting is bounded by max_depth alone and the lengths by the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  DeviceInfo info;
  std::array<bool, 9> seen{};
  enum class Form { None, Object, Array } form = Form::None;
  int depth = 0;
  int skip = 0;          // open containers inside a skipped value
  int current = kSkip;   // the field of the member being read (object form: set by its key)
  size_t elements = 0;   // array form: elements begun so far
  std::string member;    // key or "[i]" of the member being read; empty between members
  std::string text;      // pieces of the current key or string
  bool in_string = false;
  // Kept between calls because a long string may arrive in pieces, and start_value may run just
  // once per value: in the array form a second call would count another element.
  int string_field = kSkip;
  bool done = false;
  bool failed = false;
  DeviceInfoError error;

  bool fail(DeviceInfoError::Kind kind, std::string message, json::error_code& ec, bool with_member = true) {
    // The error code merely makes the parser stop; `failed` tells read_device_info to report the
    // stored error instead of the parser's own message.
    failed = true;
    error.kind = kind;
    error.member = with_member ? member : std::string();
    error.message = std::move(message);
    ec = json::error::syntax;
    return false;
  }
  bool type_error(int field, std::string unexpected, json::error_code& ec) {
    std::string_view expected = field == kRoot ? kStruct : expected_of(field);
    return fail(DeviceInfoError::Kind::Data, fmt::format("invalid type: {}, expected {}", unexpected, expected), ec,
                field != kRoot);
  }

  // Which field the value starting now belongs to; false when it cannot start (a tenth element).
  bool start_value(int& field, json::error_code& ec) {
    if (skip > 0) {
      field = kSkip;
    } else if (depth == 0) {
      field = kRoot;
    } else if (form == Form::Array) {
      // Counting before the range check lets indexes 0 to 8 pass, while a tenth element gets i = 9
      // and fails before it could index `seen`.
      size_t i = elements++;
      member = fmt::format("[{}]", i);
      if (i >= kNames.size()) return fail(DeviceInfoError::Kind::Syntax, "trailing characters", ec, false);
      field = static_cast<int>(i);
      seen[i] = true;
    } else {
      field = current;
    }
    return true;
  }
  // A scalar member at the record's level is complete.
  void end_member() {
    // Clearing `member` keeps a later syntax error, say a missing comma, from being blamed on the
    // value just read.
    if (skip == 0 && depth == 1) {
      member.clear();
      current = kSkip;
    }
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool begin_container(bool object, json::error_code& ec) {
    int field = 0;
    if (!start_value(field, ec)) return false;
    if (field == kRoot) {
      form = object ? Form::Object : Form::Array;
      depth = 1;
      return true;
    }
    // An unknown key's container opens the count and deeper ones raise it: for `{"x":[{}]}` `skip`
    // goes 1, 2, 1, 0, and at 0 the record's own level is current again.
    if (field == kSkip) {
      ++skip;
      return true;
    }
    return type_error(field, object ? "map" : "sequence", ec);
  }
  bool end_container(json::error_code& ec) {
    if (skip > 0) {
      if (--skip == 0) end_member();
      return true;
    }
    // With `skip` at 0 the bracket closes the record itself, since a known field never opens a
    // container; what remains is to check that the required members came.
    depth = 0;
    done = true;
    member.clear();
    return form == Form::Object ? finish_object(ec) : finish_array(ec);
  }
  bool on_object_begin(json::error_code& ec) { return begin_container(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return end_container(ec); }
  bool on_array_begin(json::error_code& ec) { return begin_container(false, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return end_container(ec); }

  bool finish_object(json::error_code& ec) {
    // Only these three are required; other absent members keep the defaults from DeviceInfo, such
    // as port 53317 and protocol "https". The first one missing in this order is named.
    for (int f : {kAlias, kVersion, kFingerprint})
      if (!seen[f])
        return fail(DeviceInfoError::Kind::Data, fmt::format("missing field `{}`", kNames[f]), ec, false);
    return true;
  }
  bool finish_array(json::error_code& ec) {
    if (elements > kFingerprint) return true;
    // Elements 2 and 3 are optional, so the reported length is the position of the first required
    // element that is absent: `[]` gives 0, one element gives 1, and two, three or four elements
    // all give 4.
    size_t missing = elements <= kVersion ? elements : size_t(kFingerprint);
    return fail(DeviceInfoError::Kind::Data, fmt::format("invalid length {}, expected {}", missing, kStructSeq), ec,
                false);
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Keys inside a skipped value are dropped so that `text` stays empty for the next key at the
    // record's level.
    if (skip == 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip > 0) return true;
    text.append(s.data(), s.size());
    current = kSkip;
    for (size_t i = 0; i < kNames.size(); ++i)
      if (text == kNames[i]) current = static_cast<int>(i);
    member = std::move(text);
    text.clear();
    if (current != kSkip) {
      if (seen[current])
        return fail(DeviceInfoError::Kind::Data, fmt::format("duplicate field `{}`", kNames[current]), ec, false);
      seen[current] = true;
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!in_string) {
      in_string = true;
      if (!start_value(string_field, ec)) return false;
    }
    if (string_field >= 0 || string_field == kRoot) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!in_string && !start_value(string_field, ec)) return false;
    in_string = false;
    int field = string_field;
    if (field == kSkip) return true;
    text.append(s.data(), s.size());
    std::string value = std::move(text);
    text.clear();
    switch (field) {
      case kAlias: info.alias = std::move(value); break;
      case kVersion: info.version = std::move(value); break;
      case kDeviceModel: info.deviceModel = std::move(value); break;
      case kDeviceType: info.deviceType = std::move(value); break;
      case kFingerprint: info.fingerprint = std::move(value); break;
      case kProtocol: info.protocol = std::move(value); break;
      // Reached for port, download, announce and the root: `"port":"80"` gives the message
      // `invalid type: string "80", expected u16`.
      default: {
        std::string quoted;
        common::append_json_string(quoted, value);
        return type_error(field, "string " + quoted, ec);
      }
    }
    end_member();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool integer(bool negative, std::uint64_t magnitude, json::error_code& ec) {
    int field = 0;
    if (!start_value(field, ec)) return false;
    if (field == kSkip) return true;
    std::string shown = fmt::format("integer `{}{}`", negative ? "-" : "", magnitude);
    if (field != kPort) return type_error(field, shown, ec);
    // 65535 passes and 0 passes too; 65536 or -1 has the right type but not the right range, so
    // the message says invalid value, not invalid type.
    if (negative || magnitude > 65535)
      return fail(DeviceInfoError::Kind::Data, fmt::format("invalid value: {}, expected u16", shown), ec);
    info.port = static_cast<std::uint16_t>(magnitude);
    end_member();
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    // Negating the lowest int64 would overflow, so 1 is added first and given back after the
    // conversion: -5 becomes 4, then 5.
    return i < 0 ? integer(true, static_cast<std::uint64_t>(-(i + 1)) + 1, ec)
                 : integer(false, static_cast<std::uint64_t>(i), ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return integer(false, u, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    int field = 0;
    if (!start_value(field, ec)) return false;
    if (field == kSkip) return true;
    // No field takes a fraction or exponent, so a port written as 80.0 is a type error, not 80.
    return type_error(field, fmt::format("floating point `{}`", std::string_view(s.data(), s.size())), ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    int field = 0;
    if (!start_value(field, ec)) return false;
    if (field == kSkip) return true;
    if (field == kDownload) info.download = b;
    else if (field == kAnnounce) info.announce = b;
    else return type_error(field, fmt::format("boolean `{}`", b), ec);
    end_member();
    return true;
  }
  bool on_null(json::error_code& ec) {
    int field = 0;
    if (!start_value(field, ec)) return false;
    if (field == kSkip) return true;
    // Null means absent for the three optional fields; for port, protocol and the others it is an
    // error, not a request for the default.
    if (field == kDeviceModel) info.deviceModel.reset();
    else if (field == kDeviceType) info.deviceType.reset();
    else if (field == kAnnounce) info.announce.reset();
    else return type_error(field, "null", ec);
    end_member();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string DeviceInfoError::text() const { return member.empty() ? message : member + ": " + message; }

DeviceInfoRead read_device_info(std::string_view bytes) {
  json::parse_options options;
  options.max_depth = 128;  // the record's own level and those of skipped values all count
  json::basic_parser<Handler> parser(options);
  json::error_code ec;
  // Passing false says that no more input follows, so a text cut short ends in `incomplete`
  // instead of waiting for more.
  size_t n = parser.write_some(false, bytes.data(), bytes.size(), ec);
  Handler& h = parser.handler();
  DeviceInfoRead out;
  if (!ec && n < bytes.size()) {
    size_t rest = n;
    while (rest < bytes.size() && is_json_space(bytes[rest])) ++rest;
    if (rest < bytes.size()) {
      out.error = {DeviceInfoError::Kind::Syntax, {},
                   fmt::format("trailing characters at {}", common::json_position_text(bytes, rest + 1))};
      return out;
    }
  }
  if (ec) {
    // A rule broken in the handler has its own message; otherwise the text itself is malformed,
    // and `member` still names the place where reading stopped.
    if (h.failed) {
      out.error = std::move(h.error);
    } else {
      out.error.kind = DeviceInfoError::Kind::Syntax;
      out.error.member = h.member;
      out.error.message = ec == json::error::incomplete ? "EOF while parsing a value" : ec.message();
    }
    out.error.message += " at " + common::json_position_text(bytes, n);
    return out;
  }
  out.info = std::move(h.info);
  return out;
}

DeviceInfoRead device_info_from_value(const json::value& value) {
  // The value's objects hold each key once (the last occurrence), so its text reads by the same rules.
  return read_device_info(json::serialize(value));
}

void write_device_info(std::string& out, const DeviceInfo& info) {
  auto member = [&out](std::string_view key, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    common::append_json_string(out, key);
    out.push_back(':');
    common::append_json_string(out, value);
  };
  out.push_back('{');
  member("alias", info.alias, true);
  member("version", info.version);
  if (info.deviceModel) member("deviceModel", *info.deviceModel);
  if (info.deviceType) member("deviceType", *info.deviceType);
  member("fingerprint", info.fingerprint);
  out += ",\"port\":";
  out += std::to_string(info.port);
  member("protocol", info.protocol);
  out += info.download ? ",\"download\":true" : ",\"download\":false";
  // Unlike download, announce has three states: absent writes nothing, while an explicit false is
  // still written.
  if (info.announce) out += *info.announce ? ",\"announce\":true" : ",\"announce\":false";
  out.push_back('}');
}

std::string device_info_json(const DeviceInfo& info) {
  std::string out;
  out.reserve(128);
  write_device_info(out, info);
  return out;
}

}  // namespace lan
