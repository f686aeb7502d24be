#pragma once
#include "common/base64.hpp"
#include "files/data_files.hpp"
#include "support/command_test.hpp"

namespace files_test {
namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::spit;
using FilesTest = testsupport::CommandTest<files::register_data_file_commands>;
}  // namespace files_test
