// The work catalog route over the running service's HTTPS server.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "lan/transfer/transfer_fixture.hpp"
#include "lan/work.hpp"

namespace {

// Installs the work parts during set-up, so they are in place before a test calls start().
class WorkCatalogRoute : public lantest::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    lan::install_work_parts();
  }
};

TEST_F(WorkCatalogRoute, AnswersSharedWorksAndRefusesWhileHidden) {
  start();
  auto empty = lanhttp::curl("", "/api/quillomer/work/v1/catalog");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"items":[]})");

  // Graph h has no shared flag and must stay out of the list. Graph g has no group, so the answer
  // fills in the default group name.
  testsupport::spit(data_dir() / "graphs.json",
                    R"({"graphs":[{"id":"g","name":"图","shared":true,"updatedAt":7,"nodes":[]},{"id":"h"}]})");
  // An unreadable task file must not fail the request or hide the graphs.
  testsupport::spit(data_dir() / "tasks.json", "not json");
  auto listed = lanhttp::curl("", "/api/quillomer/work/v1/catalog");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.headers.find("application/json"), std::string::npos);
  EXPECT_EQ(listed.body,
            R"({"items":[{"kind":"canvas-graph","id":"g","name":"图","groupName":"未命名分组","updatedAt":7,"fileCount":0,"byteSize":0,"nodeCount":0}]})");

  // Visibility is checked on each request: the running server starts refusing without a restart.
  with_state([](lan::LanState& st) { st.visible = false; });
  auto hidden = lanhttp::curl("", "/api/quillomer/work/v1/catalog");
  EXPECT_EQ(hidden.status, 403);
  EXPECT_EQ(hidden.body, R"({"error":"已隐身，未接收"})");
}

}  // namespace
