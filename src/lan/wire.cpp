/*
 * Turns a transfer offer and its answer into JSON text and back. The writers join the text by hand
 * in a fixed key order and leave string escaping to Boost.JSON. The readers parse the whole body
 * first, then check the members they need one by one and return at the first one missing or of the
 * wrong type, so a caller gets a full record or an error text. Nothing is shared between calls.
 */
#include "lan/wire.hpp"

#include <boost/json.hpp>

#include "common/json_text.hpp"

namespace lan {
namespace json = boost::json;

namespace {

std::string quoted(std::string_view s) { return json::serialize(json::string(s)); }

// The pointer leads into `o`, so it is good only while the parsed document lives. A member holding
// null counts as present; refusing it is left to the caller's type check.
common::Result<const json::value*> member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return common::fail("missing field `" + std::string(key) + "`");
  return v;
}

common::Result<std::string> string_member(const json::object& o, std::string_view key) {
  Q_TRY(v, member(o, key));
  if (!v->is_string()) return common::fail(std::string(key) + ": invalid type: expected a string");
  return std::string(v->as_string());
}

// One token that is not a string refuses the whole map; an empty map is accepted.
common::Result<std::map<std::string, std::string>> token_map(const json::value& v) {
  if (!v.is_object()) return common::fail("files: invalid type: expected a map");
  std::map<std::string, std::string> out;
  for (const auto& [k, t] : v.as_object()) {
    if (!t.is_string()) return common::fail("files: invalid type: expected a string");
    out[std::string(k)] = std::string(t.as_string());
  }
  return out;
}

}  // namespace

// Each id is written twice, as the key and inside the record, so ids must be distinct or the
// object gets a repeated key. An empty list gives "files":{}.
std::string prepare_request_json(const DeviceInfo& info, const std::vector<FileDto>& files) {
  std::string out = "{\"info\":";
  write_device_info(out, info);
  out += ",\"files\":{";
  bool first = true;
  for (const auto& f : files) {
    if (!first) out += ',';
    first = false;
    out += quoted(f.id) + ":{\"id\":" + quoted(f.id) + ",\"fileName\":" + quoted(f.fileName) +
           ",\"size\":" + std::to_string(f.size) + ",\"fileType\":" + quoted(f.fileType) + "}";
  }
  out += "}}";
  return out;
}

common::Result<PrepareRes> read_prepare_res(std::string_view body) {
  auto doc = common::parse_json_text(body);
  if (!doc) return common::fail(doc.error());
  PrepareRes res;
  // The array form goes by position: ["s1",{"a":"t1"}] reads as session s1 with token t1 for file
  // a. A third element is refused, while extra members of the object form are ignored.
  if (doc->is_array()) {
    const auto& a = doc->as_array();
    if (a.size() != 2) return common::fail("invalid length " + std::to_string(a.size()) + ", expected struct PrepareRes with 2 elements");
    if (!a[0].is_string()) return common::fail("invalid type: expected a string");
    res.sessionId = std::string(a[0].as_string());
    Q_TRY(files, token_map(a[1]));
    res.files = std::move(files);
    return res;
  }
  if (!doc->is_object()) return common::fail("invalid type: expected struct PrepareRes");
  const auto& o = doc->as_object();
  Q_TRY(id, string_member(o, "sessionId"));
  Q_TRY(files_v, member(o, "files"));
  Q_TRY(files, token_map(*files_v));
  res.sessionId = std::move(id);
  res.files = std::move(files);
  return res;
}

std::string prepare_res_json(const std::string& session_id, const std::map<std::string, std::string>& tokens) {
  json::object files;
  // The map is walked in key order, so equal tokens give equal text.
  for (const auto& [k, t] : tokens) files[k] = t;
  return "{\"sessionId\":" + quoted(session_id) + ",\"files\":" + json::serialize(files) + "}";
}

common::Result<PrepareReq> read_prepare_req(std::string_view body) {
  auto doc = common::parse_json_text(body);
  if (!doc) return common::fail(doc.error());
  if (!doc->is_object()) return common::fail("invalid type: expected struct PrepareRequestDto");
  const auto& o = doc->as_object();
  PrepareReq req;
  Q_TRY(info_v, member(o, "info"));
  auto info = device_info_from_value(*info_v);
  if (!info) return common::fail("info: " + info.error.text());
  req.info = std::move(*info.info);
  Q_TRY(files_v, member(o, "files"));
  if (!files_v->is_object()) return common::fail("files: invalid type: expected a map");
  for (const auto& [key, dto] : files_v->as_object()) {
    if (!dto.is_object()) return common::fail("files: invalid type: expected struct FileDto");
    const auto& d = dto.as_object();
    OfferedFile f;
    Q_TRY(id, string_member(d, "id"));
    Q_TRY(name, string_member(d, "fileName"));
    Q_TRY(type, string_member(d, "fileType"));
    Q_TRY(size_v, member(d, "size"));
    // Boost.JSON holds 5 as a signed integer and uses the unsigned kind only above the signed
    // range, so both are accepted. -1 and 5.0 are refused.
    if (size_v->is_uint64()) f.size = size_v->as_uint64();
    else if (size_v->is_int64() && size_v->as_int64() >= 0) f.size = static_cast<std::uint64_t>(size_v->as_int64());
    else return common::fail("size: invalid type: expected u64");
    // Only the type is checked, null counting as absent; the hash is not carried into the record.
    if (const auto* sha = d.if_contains("sha256"); sha && !sha->is_string() && !sha->is_null())
      return common::fail("sha256: invalid type: expected a string");
    f.id = std::move(id);
    f.file_name = std::move(name);
    f.file_type = std::move(type);
    // Filed under the key of the map, which may differ from the id inside the record.
    req.files[std::string(key)] = std::move(f);
  }
  return req;
}

}  // namespace lan
