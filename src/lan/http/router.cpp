/*
 * Matches requests to routes and supplies the small request, response and body helpers that
 * handlers use. Dispatch walks the table in the order of registration, decodes the declared query
 * fields into the request and then calls the handler, so a handler can read them through
 * Request::field. Requests that match no route, or whose query is refused, are answered here and
 * reach no handler.
 */
#include "lan/http/router.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "webhook/rules.hpp"

namespace lan::http {

namespace {

// Folds only A to Z, so the result does not depend on the locale. Strings of different length
// compare unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// The first match wins when a header is repeated. The pointer leads into the request's own list
// and is valid only while that stays unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

// An absent field and an empty one look the same here; required fields are enforced earlier, in
// decode_query.
std::string_view Request::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

// Built on read_piece, whose pieces arrive on the connection's executor; the handler keeps the
// exchange while it waits for `done`.
void Exchange::stream_body(std::function<bool(std::string_view)> take, std::function<void(BodyPiece)> done) {
  // Each piece starts the next read, and both callbacks move along from round to round, so only
  // one read is pending at a time. The end of the body and a read failure go to `done` unchanged;
  // a false from `take` stops the reading and reports Failed.
  read_piece([this, take = std::move(take), done = std::move(done)](BodyPiece piece) mutable {
    if (piece.kind != BodyPiece::Kind::Data) return done(std::move(piece));
    if (!take(piece.data)) return done(BodyPiece{BodyPiece::Kind::Failed, {}, "body not taken"});
    stream_body(std::move(take), std::move(done));
  });
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(std::string body) {
  return Response{200, {{"Content-Type", "application/json"}}, std::move(body)};
}

common::Result<std::map<std::string, std::string, std::less<>>> decode_query(std::string_view query,
                                                                            const std::vector<std::string>& fields) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = webhook::form_decode(pair.substr(0, eq));
    // A name without "=" counts as present with an empty value, so it satisfies a required field.
    std::string value = eq == std::string_view::npos ? std::string() : webhook::form_decode(pair.substr(eq + 1));
    // Unlisted names are dropped before the duplicate check: with the field "id", "id=7&x=1&x=2"
    // gives id 7 and no error, while "id=7&id=8" fails.
    if (std::ranges::find(fields, name) == fields.end()) continue;
    if (!out.emplace(name, std::move(value)).second)
      return common::fail(fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
  }
  for (const auto& f : fields)
    if (!out.contains(f)) return common::fail(fmt::format("Failed to deserialize query string: missing field `{}`", f));
  return out;
}

void Router::add(std::string method, std::string path, Handler handler, std::vector<std::string> query_fields) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), std::move(query_fields)});
}

void Router::dispatch(const ExchangePtr& exchange) const {
  Request& req = exchange->request();
  bool path_known = false;
  // A path match with the wrong method does not end the search, since a later route may serve the
  // same path with the right method. It is only remembered, to choose 405 over 404 at the end.
  for (const auto& route : routes_) {
    if (route.path != req.path) continue;
    path_known = true;
    if (route.method != req.method && !(route.method == "GET" && req.method == "HEAD")) continue;
    if (!route.fields.empty()) {
      auto fields = decode_query(req.query, route.fields);
      if (!fields) return exchange->respond(Response::text(400, fields.error()));
      req.fields = std::move(*fields);
    }
    return route.handler(exchange);
  }
  exchange->respond(Response::empty(path_known ? 405 : 404));
}

}  // namespace lan::http
