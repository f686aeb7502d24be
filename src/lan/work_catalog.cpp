/*
 * Turns tasks.json and graphs.json of the data directory into cards for the works the user shares,
 * and packs a single work for sending. Both kinds pass through cards, which decides what counts as
 * shared; work_catalog merges and orders its output, and find_work returns a work only if cards
 * lists its id. pack_work starts from find_work and fails as not found when that comes back empty.
 * These three read the documents afresh on each call, and an unreadable document counts as one
 * without works.
 */
#include "lan/work_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "lan/clock.hpp"

namespace lan {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

struct Group {
  std::string name;
  bool shared = false;
};

// Indexes the groups by id. Damaged entries are skipped and a missing array gives an empty table,
// so bad group data doesn't stop the works from being listed. std::less<> allows a lookup by
// string_view without building a string.
std::map<std::string, Group, std::less<>> group_table(const json::object* doc) {
  std::map<std::string, Group, std::less<>> out;
  const json::value* groups = doc ? doc->if_contains("groups") : nullptr;
  if (!groups || !groups->is_array()) return out;
  for (const auto& g : groups->get_array()) {
    const auto* o = g.if_object();
    if (!o) continue;
    const auto* id = o->if_contains("id");
    if (!id || !id->is_string()) continue;
    Group group;
    const auto* name = o->if_contains("name");
    group.name = name && name->is_string() ? std::string(name->get_string()) : "未命名分组";
    const auto* shared = o->if_contains("shared");
    group.shared = shared && shared->is_bool() && shared->get_bool();
    out[std::string(id->get_string())] = std::move(group);  // a later group of the same id wins
  }
  return out;
}

// Builds the cards in document order. A work is shared by its own flag or by its group's, so its
// own false does not override a sharing group: a row with "shared": false in a shared group gets a
// card, while a row without the flag and without a group gets none.
std::vector<WorkCard> cards(const fs::path& data_dir, const json::value& doc_value, WorkKind kind) {
  std::vector<WorkCard> out;
  const auto* doc = doc_value.if_object();
  const auto groups = group_table(doc);
  const json::value* works = doc ? doc->if_contains(kind == WorkKind::grid_row ? "rows" : "graphs") : nullptr;
  if (!works || !works->is_array()) return out;
  for (const auto& w : works->get_array()) {
    const auto* o = w.if_object();
    if (!o) continue;
    const auto* id = o->if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) continue;
    const auto* group_id = o->if_contains("groupId");
    const std::string_view gid = group_id && group_id->is_string() ? std::string_view(group_id->get_string()) : "";
    const auto group = groups.find(gid);
    const auto* own = o->if_contains("shared");
    const bool shared = (own && own->is_bool() && own->get_bool()) || (group != groups.end() && group->second.shared);
    if (!shared) continue;
    WorkCard card;
    card.kind = kind;
    card.id = std::string(id->get_string());
    const auto* name = o->if_contains("name");
    card.name = name && name->is_string() ? std::string(name->get_string())
                                          : (kind == WorkKind::grid_row ? "未命名" : "未命名画布");
    card.group_name = group != groups.end() ? group->second.name : "未命名分组";
    const auto stats = work_file_stats(data_dir, w);
    card.file_count = stats.file_count;
    card.byte_size = stats.byte_size;
    // A grid row takes its time from the newest of its files, so one without files stays at 0 and
    // sorts to the end. A canvas graph brings its own updatedAt.
    if (kind == WorkKind::grid_row) {
      card.updated_at = stats.newest_ms;
    } else {
      const auto* updated = o->if_contains("updatedAt");
      // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only beyond
      // that, so both are tested. A negative, fractional or missing value leaves 0.
      if (updated && updated->is_uint64()) card.updated_at = updated->get_uint64();
      else if (updated && updated->is_int64() && updated->get_int64() >= 0) card.updated_at = static_cast<std::uint64_t>(updated->get_int64());
      const auto* nodes = o->if_contains("nodes");
      if (nodes && nodes->is_array()) card.node_count = nodes->get_array().size();
    }
    out.push_back(std::move(card));
  }
  return out;
}

// A missing file, a read error and bad JSON all become nullopt; callers can't tell them apart.
std::optional<json::value> read_document(const fs::path& path) {
  auto text = common::read_file_with_os_error(path);
  if (!text) return std::nullopt;
  auto value = common::parse_json_text(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

json::value card_json(const WorkCard& c) {
  json::object o;
  o["kind"] = work_kind_word(c.kind);
  o["id"] = c.id;
  o["name"] = c.name;
  o["groupName"] = c.group_name;
  o["updatedAt"] = c.updated_at;
  o["fileCount"] = c.file_count;
  o["byteSize"] = c.byte_size;
  if (c.node_count) o["nodeCount"] = *c.node_count;
  return o;
}

// If the files can't be collected, all three numbers are 0 and the work still gets its card. A
// file whose stat fails or whose time lies before 1970 is left out of newest_ms only; count and
// size keep it.
WorkFileStats work_file_stats(const fs::path& data_dir, const json::value& work) {
  auto collected = collect_work_files(data_dir, work);
  if (!collected) return {};
  WorkFileStats stats{collected->files.size(), collected->total_bytes, 0};
  for (const auto& f : collected->files) {
    struct stat st {};
    if (::stat(f.source.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    // Whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
    const auto ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    stats.newest_ms = std::max(stats.newest_ms, ms);
  }
  return stats;
}

std::vector<WorkCard> grid_row_cards(const fs::path& data_dir, const json::value& tasks) {
  return cards(data_dir, tasks, WorkKind::grid_row);
}
std::vector<WorkCard> canvas_graph_cards(const fs::path& data_dir, const json::value& graphs) {
  return cards(data_dir, graphs, WorkKind::canvas_graph);
}

std::vector<WorkCard> work_catalog(const fs::path& data_dir) {
  std::vector<WorkCard> out;
  if (auto tasks = read_document(data_dir / "tasks.json")) out = grid_row_cards(data_dir, *tasks);
  if (auto graphs = read_document(data_dir / "graphs.json")) {
    auto more = canvas_graph_cards(data_dir, *graphs);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Equal times keep their order, grid rows before canvas graphs. The cut to 100 must follow the
  // sort, so that of 130 cards the 30 oldest go.
  std::stable_sort(out.begin(), out.end(), [](const WorkCard& a, const WorkCard& b) { return a.updated_at > b.updated_at; });
  if (out.size() > 100) out.resize(100);
  return out;
}

// Goes through cards and not work_catalog, so the limit of 100 does not apply: a shared work too
// old for the catalog can still be fetched by id.
std::optional<FoundWork> find_work(const fs::path& data_dir, WorkKind kind, std::string_view id) {
  auto doc = read_document(data_dir / (kind == WorkKind::grid_row ? "tasks.json" : "graphs.json"));
  if (!doc) return std::nullopt;
  const auto list = cards(data_dir, *doc, kind);
  const auto card = std::find_if(list.begin(), list.end(), [&](const WorkCard& c) { return c.id == id; });
  if (card == list.end()) return std::nullopt;
  // These accesses can't throw: a card was found, so cards has already seen an object with this
  // array.
  const auto& works = doc->as_object().at(kind == WorkKind::grid_row ? "rows" : "graphs").as_array();
  for (const auto& w : works) {
    const auto* o = w.if_object();
    if (!o) continue;
    const auto* wid = o->if_contains("id");
    if (wid && wid->is_string() && wid->get_string() == id) return FoundWork{card->name, card->group_name, w};
  }
  return std::nullopt;
}

// The order of steps matters. Run fields are cleared first, so the file collection sees the
// cleared payload, and paths are rewritten last, because the rewrite map comes from that
// collection.
common::Status pack_work(const fs::path& data_dir, WorkKind kind, std::string_view id, const fs::path& out) {
  auto found = find_work(data_dir, kind, id);
  if (!found) return common::fail(std::string(kWorkNotFound));
  json::value payload = std::move(found->work);
  clear_run_fields(payload);
  Q_TRY(collected, collect_work_files(data_dir, payload));
  rewrite_payload_paths(payload, collected.rewrite);
  WorkOrigin origin{kind, std::string(id), std::move(found->name), std::move(found->group_name), now_ms()};
  return write_work_pack(out, origin, payload, collected.files);
}

}  // namespace lan
