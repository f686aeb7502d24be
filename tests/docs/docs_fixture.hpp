#pragma once
#include "docs/documents.hpp"
#include "support/command_test.hpp"

namespace docs_test {
namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::spit;
using DocsTest = testsupport::CommandTest<docs::register_commands>;
}  // namespace docs_test
