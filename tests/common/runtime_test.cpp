#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/runtime.hpp"
#include "support/temp_home.hpp"

namespace {

// Ways a piece of work reaches a thread of the run time.
struct PostCase {
  const char* name;
  void (*post)(common::Runtime&, std::function<void()>);
};

class RuntimeThrowingTask : public testsupport::TempHome, public ::testing::WithParamInterface<PostCase> {};

// One thread per pool: the task after the throwing one can only run if that thread lived on.
TEST_P(RuntimeThrowingTask, KeepsItsThreadAndLogsTheText) {
  common::Runtime rt(1, 1);
  std::promise<std::thread::id> before, after;
  GetParam().post(rt, [&] { before.set_value(std::this_thread::get_id()); });
  GetParam().post(rt, [] { throw std::runtime_error("task broke on purpose"); });
  GetParam().post(rt, [&] { after.set_value(std::this_thread::get_id()); });
  const auto first = before.get_future().get();
  EXPECT_EQ(after.get_future().get(), first);
  rt.shutdown();
  std::ifstream in(data_dir() / "logs" / "app.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("task broke on purpose"), std::string::npos) << log.str();
}

INSTANTIATE_TEST_SUITE_P(
    Pools, RuntimeThrowingTask,
    ::testing::Values(PostCase{"workers", [](common::Runtime& rt, std::function<void()> f) { rt.post(std::move(f)); }},
                      PostCase{"blocking", [](common::Runtime& rt, std::function<void()> f) { rt.post_blocking(std::move(f)); }},
                      // A handler handed to the io_context itself (a timer's or a socket's).
                      PostCase{"io_handler", [](common::Runtime& rt, std::function<void()> f) {
                                 boost::asio::post(rt.io(), std::move(f));
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
