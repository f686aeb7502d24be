/*
 * Checks the dialog options sent by the page and turns them into typed values, and builds the glob
 * patterns for file extensions. read_dialog_options() takes the plain fields through two small
 * helpers and walks the filters itself, answering an error at a value of the wrong type instead of
 * converting it. extension_glob() is separate: the reader stores extensions just as they came.
 */
#include "app/dialog_options.hpp"

#include <boost/json/object.hpp>
#include <cctype>
#include <fmt/format.h>

#include "bridge/command.hpp"

namespace app {
namespace json = boost::json;
namespace {

Result<std::optional<std::string>> opt_string(const json::object& o, const char* key) {
  // A missing key and an explicit null both read as no value; an empty string still counts as a
  // value.
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(fmt::format("field `{}`: {}", key, bridge::unexpected_detail(*v, "a string")));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<bool> opt_bool(const json::object& o, const char* key) {
  // Missing or null reads as false, but a number or a string is an error: 1 is not taken for true.
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return fail(fmt::format("field `{}`: {}", key, bridge::unexpected_detail(*v, "a boolean")));
  return v->get_bool();
}

}  // namespace

Result<DialogOptions> read_dialog_options(const json::value& value) {
  DialogOptions out;
  if (value.is_null()) return out;
  if (!value.is_object()) return fail(bridge::unexpected_detail(value, "struct DialogOptions"));
  const auto& o = value.get_object();
  Q_TRY(title, opt_string(o, "title"));
  Q_TRY(default_path, opt_string(o, "defaultPath"));
  Q_TRY(directory, opt_bool(o, "directory"));
  Q_TRY(multiple, opt_bool(o, "multiple"));
  out.title = std::move(title);
  out.default_path = std::move(default_path);
  out.directory = directory;
  out.multiple = multiple;
  if (auto* f = o.if_contains("filters"); f && !f->is_null()) {
    if (!f->is_array()) return fail(fmt::format("field `filters`: {}", bridge::unexpected_detail(*f, "a sequence")));
    for (const auto& item : f->get_array()) {
      // A filter is stricter than the options around it: name and extensions must both be there,
      // and a null in either is a type error. An empty extensions list is accepted. Errors found
      // in here are reported under `filters`.
      if (!item.is_object()) return fail(fmt::format("field `filters`: {}", bridge::unexpected_detail(item, "struct DialogFilter")));
      const auto& fo = item.get_object();
      FileFilter filter;
      auto* name = fo.if_contains("name");
      if (!name) return fail(fmt::format("field `filters`: {}", bridge::missing_field_detail("name")));
      if (!name->is_string()) return fail(fmt::format("field `filters`: {}", bridge::unexpected_detail(*name, "a string")));
      filter.name = std::string(name->get_string());
      auto* exts = fo.if_contains("extensions");
      if (!exts) return fail(fmt::format("field `filters`: {}", bridge::missing_field_detail("extensions")));
      if (!exts->is_array()) return fail(fmt::format("field `filters`: {}", bridge::unexpected_detail(*exts, "a sequence")));
      for (const auto& e : exts->get_array()) {
        if (!e.is_string()) return fail(fmt::format("field `filters`: {}", bridge::unexpected_detail(e, "a string")));
        filter.extensions.emplace_back(e.get_string());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::string extension_glob(const std::string& extension) {
  // Leading dots are dropped, so ".png" and "png" give the same glob. If nothing is left, or just
  // "*", the answer matches every file.
  std::string ext = extension;
  while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
  if (ext.empty() || ext == "*") return "*";
  std::string glob = "*.";
  // Unsigned because isalpha and the case functions are undefined for negative char values, which
  // bytes above 127 can be.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(c));
      glob += static_cast<char>(std::toupper(c));
      glob += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      glob += '[';
      glob += static_cast<char>(c);
      glob += ']';
    } else {
      glob += static_cast<char>(c);
    }
  }
  return glob;
}

}  // namespace app
