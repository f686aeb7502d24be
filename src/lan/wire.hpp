#pragma once
// The LocalSend v2 records of a transfer: the offer (prepare-upload body) and its answer.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lan/device_info.hpp"
#include "lan/sessions.hpp"

namespace lan {

struct FileDto {
  std::string id;
  std::string fileName;
  std::uint64_t size = 0;
  std::string fileType;
};

// The prepare-upload body {"info": …, "files": {id: FileDto}}, compact, without sha256.
std::string prepare_request_json(const DeviceInfo& info, const std::vector<FileDto>& files);

// The receiver's answer: its session id and a token per accepted file.
struct PrepareRes {
  std::string sessionId;
  std::map<std::string, std::string> files;
};
// Reads an answer (object or two-element array); the error is the reader's English text.
common::Result<PrepareRes> read_prepare_res(std::string_view body);
std::string prepare_res_json(const std::string& session_id, const std::map<std::string, std::string>& tokens);

// An offer as the receiver reads it.
struct PrepareReq {
  DeviceInfo info;
  std::map<std::string, OfferedFile> files;  // by key
};
common::Result<PrepareReq> read_prepare_req(std::string_view body);

}  // namespace lan
