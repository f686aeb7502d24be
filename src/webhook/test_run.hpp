#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "webhook/commands.hpp"

namespace webhook {

// test_webhook's input: the robot form's keys and four of its own.
struct TestWebhookInput {
  WebhookDraft draft;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  bool record = false;
};
common::Result<TestWebhookInput> test_input_from_json(const boost::json::value& v);

struct TestStep {
  std::string label;  // "获取凭证", "上传图片", "发到群里"
  bool ok = false;
  std::optional<std::string> message;
};
struct TestResult {
  bool ok = false;
  std::vector<TestStep> steps;
};
boost::json::value test_result_json(const TestResult& r);

// Posts a test text or the test picture step by step, for a saved robot, the robot being edited
// (blank values taken from the saved one) or one never saved (id "draft"). With `record`, the
// outcome becomes the saved robot's lastTest. Errors: the robot cannot be built or fails the
// address checks; a failed step is part of the answer instead.
common::Task<common::Result<TestResult>> test_webhook(Service& svc, TestWebhookInput input);

void register_test_command(bridge::CommandTable& table);

}  // namespace webhook
