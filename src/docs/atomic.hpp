#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace docs {

// Replaces `target` with `bytes` in one step: the bytes go to "{file name}.tmp" beside it, are
// flushed to disk, and that file is renamed over the target (the folder is flushed after the
// rename too), so a reader or a power cut sees the old or the new file, never a partial one.
// Errors: "路径无效", "写入临时文件失败: {}", "替换数据文件失败: {}" (a failed rename removes the
// temporary file).
common::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The same, with the bytes made while they are written: `produce` hands them to the writer it is
// given in order, piece by piece, and answers false when the writer refused one. Each piece goes
// to disk at once, so making the next piece and flushing the last one overlap.
using PieceWriter = std::function<bool(std::string_view)>;
common::Status write_file_atomic_pieces(const std::filesystem::path& target,
                                        const std::function<bool(const PieceWriter&)>& produce);

// Checks a data-document name ("tasks.json", "chats/index.json") and answers it trimmed of
// surrounding white space, or "非法的数据文件名".
common::Result<std::string> validate_data_file_name(std::string_view name);

}  // namespace docs
