#pragma once
// Which grid rows and canvas graphs the user shares, their catalog cards, and the pack of one.
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/pack_work.hpp"

namespace lan {

struct WorkCard {
  WorkKind kind = WorkKind::grid_row;
  std::string id;
  std::string name;
  std::string group_name;
  std::uint64_t updated_at = 0;
  std::uint64_t file_count = 0;
  std::uint64_t byte_size = 0;
  std::optional<std::uint64_t> node_count;
};
boost::json::value card_json(const WorkCard& card);

struct WorkFileStats {
  std::uint64_t file_count = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t newest_ms = 0;
};
WorkFileStats work_file_stats(const std::filesystem::path& data_dir, const boost::json::value& work);

std::vector<WorkCard> grid_row_cards(const std::filesystem::path& data_dir, const boost::json::value& tasks);
std::vector<WorkCard> canvas_graph_cards(const std::filesystem::path& data_dir, const boost::json::value& graphs);

// All shared works of the data directory, newest first, at most 100.
std::vector<WorkCard> work_catalog(const std::filesystem::path& data_dir);

struct FoundWork {
  std::string name;
  std::string group_name;
  boost::json::value work;
};
// A shared work by kind and id (byte for byte), as stored.
std::optional<FoundWork> find_work(const std::filesystem::path& data_dir, WorkKind kind, std::string_view id);

// Finds the shared work, clears and rewrites it and writes its pack to `out`.
common::Status pack_work(const std::filesystem::path& data_dir, WorkKind kind, std::string_view id,
                         const std::filesystem::path& out);

}  // namespace lan
