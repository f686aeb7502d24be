#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"

namespace library {

// The material library: a tree of the user's files below a folder of their choice. Commands
// library_root, library_set_root, library_reset_root, library_list, library_open, library_search,
// library_favorite, library_favorites, library_mkdir, library_rename, library_move,
// library_delete, library_import, library_read_text, library_reveal; all synchronous.
void register_commands(bridge::CommandTable& table);

// Full Unicode lower-casing in the root locale (final sigma included); bytes that are not UTF-8
// become U+FFFD first.
std::string lower_text(std::string_view text);

// The listing order of names: lower-cased names by their UTF-8 bytes, then the names themselves.
bool name_less(std::string_view a, std::string_view b);

// "image", "video", "text" or "other", by the extension after the last dot (ASCII case ignored).
std::string_view kind_by_extension(std::string_view name);

// The favourites after `old` was renamed or moved to `replacement`, or deleted (no replacement):
// entries at or below `old` follow it or are dropped; the result is sorted and free of repeats.
std::vector<std::string> rewrite_favorites(const std::vector<std::string>& list, std::string_view old,
                                           const std::optional<std::string>& replacement);

}  // namespace library
