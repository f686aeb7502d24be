/*
 * Declares the work behind each library command, to be called once the arguments are decoded. All
 * functions return the same Answer, a JSON value or an error, so a command handler can pass the
 * result on unchanged.
 */
#pragma once
// The command bodies, one per library command; commands.cpp decodes the arguments.
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace library {

using Answer = common::Result<boost::json::value>;

Answer root_command();
Answer set_root_command(const std::string& path);
Answer reset_root_command();
Answer list_command(const std::string& relative);
Answer open_command(const std::string& relative);
Answer search_command(const std::string& relative, const std::string& query);
Answer favorite_command(const std::string& relative, bool on);
Answer favorites_command();
Answer mkdir_command(const std::string& relative, const std::string& name);
Answer rename_command(const std::string& relative, const std::string& name);
Answer move_command(const std::string& relative, const std::string& dest);
Answer delete_command(const std::string& relative);
// The optionals keep an argument that was left out apart from an empty one. The decoder hands all
// three over without checking how they combine.
Answer import_command(const std::string& relative, const std::optional<std::string>& file_name,
                      const std::optional<std::string>& bytes_base64, const std::optional<std::string>& src_path);
Answer read_text_command(const std::string& relative);
Answer reveal_command(const std::string& relative);

}  // namespace library
