// The template market of the fake product service.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/product_service.hpp"

namespace fakes {
namespace json = boost::json;

namespace {

// The prefix is matched exactly, capitals and single space included, and its seven characters are
// dropped, so "Bearer abc" gives "abc". A missing header or another scheme gives an empty string,
// which callers treat as having no token.
std::string bearer(const ServiceRequest& r) {
  std::string auth = r.header("authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}

// Turns each "%XX" into one byte, so "a%20b" becomes "a b". Multi-byte UTF-8 text comes out right
// because its bytes are decoded one after another. A "%" with fewer than two characters after it
// is copied as it stands.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Walks the pairs between "&" signs and decodes the first whose text starts with "key=". Including
// the "=" in the comparison keeps "q" from matching "query=x". An absent key and an empty value
// both give an empty string. After the last pair, `at` becomes size + 1, which ends the loop.
std::string query_value(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return percent_decode(pair.substr(key.size() + 1));
    at = end + 1;
  }
  return "";
}

std::string text_part(const std::vector<FormField>& parts, const std::string& name) {
  for (const auto& p : parts)
    if (p.name == name) return p.value;
  return "";
}

}  // namespace

// Ids are not checked for duplicates: the list route would show both packs, while the routes that
// take an id stop at the first one added.
void ProductService::add_market_pack(MarketPack pack) {
  std::lock_guard g(lock_);
  market_.push_back(std::move(pack));
}

// The copy is made under the lock, so a caller can inspect it while requests keep changing the
// stored list.
std::vector<ProductService::Submission> ProductService::submissions() const {
  std::lock_guard g(lock_);
  return submissions_;
}

// The id and status are stored as given; only the POST route draws ids from next_id_.
void ProductService::add_submission(Submission s) {
  std::lock_guard g(lock_);
  submissions_.push_back(std::move(s));
}

// The caller must hold lock_: `p` refers into market_, and locking the non-recursive mutex again
// here would deadlock. An empty token means an anonymous reader, for whom "liked" is false.
std::string ProductService::market_item_locked(const MarketPack& p, const std::string& token) const {
  json::array tags, inputs, node_types;
  for (const auto& t : p.tags) tags.push_back(json::object{{"name", t}});
  for (int i = 0; i < p.inputs; ++i) inputs.push_back(json::object{{"id", "in-" + std::to_string(i)}});
  for (const auto& n : p.node_types) node_types.push_back(json::value(n));
  json::object item{{"id", p.id},
                    {"name", p.name},
                    {"summary", p.summary},
                    {"kind", p.kind},
                    {"inputs", std::move(inputs)},
                    {"engine", json::object{{"minApp", p.min_app}, {"nodeTypes", std::move(node_types)}}},
                    {"publishedAt", 1700000000000LL},
                    {"preview", p.preview},
                    {"likeCount", p.like_count},
                    {"liked", !token.empty() && p.liked_by.contains(token)},
                    {"tags", std::move(tags)},
                    {"packUrl", server_->url() + "/packs/" + p.id}};
  // The key is left out entirely when there is no cover, in step with the cover route, which
  // answers 404 for such a pack.
  if (!p.cover.empty()) item["coverUrl"] = server_->url() + "/covers/" + p.id;
  return json::serialize(item);
}

void ProductService::install_market_routes() {
  // The handlers capture these replies by value because they run long after this function has
  // returned.
  const Response unauthorized = json_response(401, R"({"message":"unauthorized"})");
  const Response missing = json_response(404, R"({"error":"模板不存在"})");

  on("GET", "/templates/market", [this](const ServiceRequest& r) {
    const std::string q = query_value(r.query, "q"), cursor = query_value(r.query, "cursor");
    // Listing needs no login. A token that was not granted counts as none, so it only affects the
    // "liked" flag.
    const std::string token = authorized(r) ? bearer(r) : "";
    std::lock_guard g(lock_);
    // These pointers stay valid only while lock_ is held, since add_market_pack can reallocate
    // market_.
    std::vector<const MarketPack*> found;
    for (const auto& p : market_) {
      // Preview packs are hidden from the list only; fetching one by its id still works.
      if (p.preview) continue;
      // The id and tags must equal the query, while the name only needs to contain it, with case
      // respected. An empty query matches every pack that is not a preview.
      bool match = q.empty() || p.id == q || p.name.find(q) != std::string::npos;
      for (const auto& t : p.tags) match = match || t == q;
      if (match) found.push_back(&p);
    }
    std::size_t start = 0;
    // The cursor is an offset into the filtered matches, not into market_, so the client has to
    // repeat the same `q` on every page. Text that is not all digits starts from the beginning.
    if (!cursor.empty() && cursor.find_first_not_of("0123456789") == std::string::npos) start = std::stoul(cursor);
    json::array items;
    for (std::size_t i = start; i < found.size() && i < start + market_page_size; ++i)
      items.push_back(json::parse(market_item_locked(*found[i], token)));
    json::value next = nullptr;
    // With 45 matches and a page size of 20, the cursors handed out are "20", then "40", then
    // null. An offset past the end gives an empty page and null.
    if (start + market_page_size < found.size()) next = std::to_string(start + market_page_size);
    return json_response(200, json::serialize(json::object{{"items", std::move(items)}, {"nextCursor", next}}));
  });
  on("GET", "/templates/market/{id}", [this, missing](const ServiceRequest& r) {
    const std::string token = authorized(r) ? bearer(r) : "";
    std::lock_guard g(lock_);
    for (const auto& p : market_)
      if (p.id == r.params.at("id")) return json_response(200, market_item_locked(p, token));
    return missing;
  });
  // Builds both handlers from one body; `on_like` is copied into the returned lambda, so it
  // outlives this call.
  auto like = [this, unauthorized, missing](bool on_like) {
    return [this, unauthorized, missing, on_like](const ServiceRequest& r) {
      if (!authorized(r)) return unauthorized;
      std::lock_guard g(lock_);
      for (auto& p : market_) {
        if (p.id != r.params.at("id")) continue;
        const std::string token = bearer(r);
        // The count moves only when the token set really changes, so repeating a request is
        // harmless. From a count of 5, a first like gives 6, a second still 6, and an unlike
        // returns it to 5. The starting count may exceed the size of liked_by.
        if (on_like && p.liked_by.insert(token).second) ++p.like_count;
        if (!on_like && p.liked_by.erase(token)) --p.like_count;
        return json_response(200, json::serialize(json::object{{"likeCount", p.like_count}, {"liked", on_like}}));
      }
      return missing;
    };
  };
  on("POST", "/templates/market/{id}/like", like(true));
  on("DELETE", "/templates/market/{id}/like", like(false));
  on("POST", "/templates/market/{id}/install", json_response(200, "{}"));
  on("GET", "/packs/{id}", [this, missing](const ServiceRequest& r) {
    std::lock_guard g(lock_);
    for (const auto& p : market_) {
      if (p.id != r.params.at("id")) continue;
      Response zip;
      zip.headers = {{"Content-Type", "application/zip"}};
      zip.body = p.archive;
      return zip;
    }
    return missing;
  });
  on("GET", "/covers/{id}", [this, missing](const ServiceRequest& r) {
    std::lock_guard g(lock_);
    for (const auto& p : market_) {
      if (p.id != r.params.at("id") || p.cover.empty()) continue;
      Response png;
      png.headers = {{"Content-Type", "image/png"}};
      png.body = p.cover;
      return png;
    }
    return missing;
  });
  // Submissions carry no owner, so every granted token sees the whole list, including those added
  // through add_submission.
  on("GET", "/templates/submissions", [this, unauthorized](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::lock_guard g(lock_);
    json::array items;
    for (const auto& s : submissions_)
      items.push_back(json::object{{"id", s.id}, {"name", s.name}, {"status", s.status}, {"rejectReason", s.reject_reason}});
    return json_response(200, json::serialize(json::object{{"items", std::move(items)}}));
  });
  on("POST", "/templates/submissions", [this, unauthorized](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    Submission s;
    s.archive = text_part(r.parts, "pack");
    s.name = text_part(r.parts, "name");
    s.summary = text_part(r.parts, "summary");
    // An absent part and an empty one look alike here, and the summary may be empty. Checking
    // before the id is drawn means that a refused post uses up no number and stores nothing.
    if (s.archive.empty() || s.name.empty()) return json_response(400, R"({"error":"投稿不完整"})");
    std::lock_guard g(lock_);
    s.id = "sub-" + std::to_string(next_id_++);
    // Stored as a copy, after the id is set, because the reply below still reads `s`.
    submissions_.push_back(s);
    return json_response(200, json::serialize(json::object{{"submissionId", s.id}, {"status", s.status}}));
  });
  on("POST", "/templates/submissions/{id}/withdraw", [this, unauthorized, missing](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::lock_guard g(lock_);
    for (auto& s : submissions_) {
      if (s.id != r.params.at("id")) continue;
      // Only a pending submission can be withdrawn, so a second withdrawal of the same one gets
      // 409.
      if (s.status != "pending") return json_response(409, R"({"error":"只能撤回审核中的投稿"})");
      s.status = "withdrawn";
      return json_response(200, "{}");
    }
    return json_response(404, R"({"error":"投稿不存在"})");
  });
}

}  // namespace fakes
