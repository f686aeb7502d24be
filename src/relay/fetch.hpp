#pragma once
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"

namespace relay {

struct FormFile {
  std::string field;
  std::string filename;
  std::string mime_type;
  std::string contents_base64;
};

struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;  // sent in ascending byte order of names
  std::vector<FormFile> files;                              // sent in this order
};

struct FetchRequest {
  std::string method;
  std::string path;
  std::optional<boost::json::value> body;
  std::optional<FormBody> form;
  std::optional<std::string> channel;
};

struct FetchResponse {
  long status = 0;
  std::string body_text;  // UTF-8, invalid bytes replaced by U+FFFD
};

// The decoded files of one form may hold this many bytes together, no more.
inline constexpr std::size_t kMaxFormFileBytes = 50u * 1024 * 1024;

// One request to the chosen channel with its stored key. Every status is an answer; a transport
// failure before the response head is tried once more at once. The set-up (channel, key, form)
// runs on the calling thread; the exchange holds no thread, and `done` runs once, on a worker of
// the run time (or at once on a set-up failure).
void relay_fetch(const FetchRequest& request, std::function<void(common::Result<FetchResponse>)> done);
// The same, waiting on the calling thread for the answer.
common::Result<FetchResponse> relay_fetch(const FetchRequest& request);

// Replaces the client relay_fetch uses (tests: short time-outs); nullptr restores the shared one.
void set_fetch_client(std::shared_ptr<const common::HttpClient> client);

}  // namespace relay
