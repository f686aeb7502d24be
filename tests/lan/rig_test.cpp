// The rig itself: namespaces on one bridge, the Python peer hearing another namespace's
// announcement and reading its info pinned to the announced fingerprint.
#include "rig.hpp"

namespace {
namespace json = boost::json;
using lantest::LineProcess;
using lantest::Rig;

TEST(LanRig, PeerHearsAnotherNamespacesAnnouncementAndReadsItsInfoPinned) {
  Rig rig(2);
  if (!rig.ok()) GTEST_SKIP() << "network namespaces need root";
  LineProcess a(rig.in(1, lantest::peer_command(Rig::ip(1), "甲")));
  LineProcess b(rig.in(2, lantest::peer_command(Rig::ip(2), "乙")));
  auto ready_a = a.wait_for("ready");
  auto ready_b = b.wait_for("ready");
  ASSERT_TRUE(ready_a && ready_b);
  const std::string fa(ready_a->at("fingerprint").as_string());

  a.send({{"cmd", "announce"}});
  auto heard = b.wait_for("multicast");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->at("ip"), json::value("192.168.77.1"));
  EXPECT_EQ(heard->at("info").at("fingerprint"), json::value(fa));
  EXPECT_EQ(heard->at("info").at("alias"), json::value("甲"));
  EXPECT_EQ(heard->at("info").at("announce"), json::value(true));
  // The announcer hears the answer as a register from the other namespace.
  auto registered = a.wait_for("register");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->at("ip"), json::value("192.168.77.2"));

  b.send({{"cmd", "info"}, {"ip", "192.168.77.1"}, {"fingerprint", fa}});
  auto info = b.wait_for("info-result");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("status"), json::value(200));
  EXPECT_EQ(info->at("body").at("fingerprint"), json::value(fa));

  // Pinned to another certificate: refused before any request.
  a.send({{"cmd", "script"}, {"otherCert", true}});
  ASSERT_TRUE(a.wait_for("scripted"));
  b.send({{"cmd", "register"}, {"ip", "192.168.77.1"}, {"fingerprint", fa}});
  auto refused = b.wait_for("register-result");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error"), json::value("fingerprint mismatch"));
}

TEST(LanRig, UploadsArriveWithTheirChunkFramingRecorded) {
  Rig rig(2);
  if (!rig.ok()) GTEST_SKIP() << "network namespaces need root";
  LineProcess a(rig.in(1, lantest::peer_command(Rig::ip(1), "甲")));
  LineProcess b(rig.in(2, lantest::peer_command(Rig::ip(2), "乙")));
  auto ready_a = a.wait_for("ready");
  ASSERT_TRUE(ready_a && b.wait_for("ready"));
  a.send({{"cmd", "script"}, {"prepare", "subset"}, {"subset", json::array{"keep"}}});
  ASSERT_TRUE(a.wait_for("scripted"));
  b.send({{"cmd", "send"},
          {"ip", "192.168.77.1"},
          {"fingerprint", ready_a->at("fingerprint")},
          {"chunk", 4},
          {"files", json::array{json::object{{"id", "keep"}, {"name", "a.txt"}, {"text", "0123456789"}},
                                json::object{{"id", "skip"}, {"name", "b.txt"}, {"text", "x"}}}}});
  auto up = a.wait_for("upload");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at("fileId"), json::value("keep"));
  EXPECT_EQ(up->at("pieces"), json::parse("[4,4,2]"));
  EXPECT_EQ(up->at("text"), json::value("0123456789"));
  ASSERT_TRUE(b.wait_for("sent"));
  for (const auto& line : a.lines())
    if (line.is_object() && line.at("event") == "upload") EXPECT_EQ(line.at("fileId"), json::value("keep"));
}

}  // namespace
