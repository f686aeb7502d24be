#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "lan/device_info.hpp"

namespace {
using lan::DeviceInfo;
using Kind = lan::DeviceInfoError::Kind;

std::string nested(int levels) {
  // `levels` containers in all: the record's object and levels-1 nested arrays under an unknown key.
  std::string s = R"({"alias":"A","version":"2.0","fingerprint":"f","x":)";
  s += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  return s;
}

DeviceInfo minimal() {
  DeviceInfo d;
  d.alias = "A";
  d.version = "2.0";
  d.fingerprint = "f";
  return d;
}

struct ReadCase {
  const char* name;
  std::string input;
  bool ok;
  Kind kind = Kind::Syntax;
  std::string contains = {};  // a piece of the error text (member prefix included)
};

class DeviceInfoReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DeviceInfoReader, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = lan::read_device_info(c.input);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error.text();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error.kind, c.kind) << r.error.text();
  EXPECT_NE(r.error.text().find(c.contains), std::string::npos) << r.error.text();
  EXPECT_NE(r.error.message.find(" at line "), std::string::npos) << r.error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceInfoReader,
    ::testing::Values(
        ReadCase{"minimal", R"({"alias":"A","version":"2.0","fingerprint":"f"})", true},
        ReadCase{"null_optionals", R"({"alias":"A","version":"2","fingerprint":"f","deviceModel":null,"announce":null})", true},
        ReadCase{"download_null", R"({"alias":"A","version":"2","fingerprint":"f","download":null})", false, Kind::Data,
                 "download: invalid type: null, expected a boolean"},
        ReadCase{"port_null", R"({"alias":"A","version":"2","fingerprint":"f","port":null})", false, Kind::Data,
                 "port: invalid type: null"},
        ReadCase{"protocol_null", R"({"alias":"A","version":"2","fingerprint":"f","protocol":null})", false, Kind::Data,
                 "protocol: invalid type: null, expected a string"},
        ReadCase{"port_zero", R"({"alias":"A","version":"2","fingerprint":"f","port":0})", true},
        ReadCase{"port_max", R"({"alias":"A","version":"2","fingerprint":"f","port":65535})", true},
        ReadCase{"port_above", R"({"alias":"A","version":"2","fingerprint":"f","port":65536})", false, Kind::Data,
                 "port: invalid value: integer `65536`, expected u16"},
        ReadCase{"port_negative", R"({"alias":"A","version":"2","fingerprint":"f","port":-1})", false, Kind::Data,
                 "port: invalid value: integer `-1`"},
        ReadCase{"port_fraction", R"({"alias":"A","version":"2","fingerprint":"f","port":53317.5})", false, Kind::Data,
                 "port: invalid type: floating point `53317.5`"},
        ReadCase{"port_string", R"({"alias":"A","version":"2","fingerprint":"f","port":"x"})", false, Kind::Data,
                 "port: invalid type: string \"x\", expected u16"},
        ReadCase{"unknown_nested_skipped", R"({"x":{"y":[1,2,{"z":null}]},"alias":"A","version":"2","fingerprint":"f"})", true},
        ReadCase{"alias_wrong_case", R"({"Alias":"A","version":"2","fingerprint":"f"})", false, Kind::Data,
                 "missing field `alias`"},
        ReadCase{"alias_before_fingerprint", R"({"version":"2"})", false, Kind::Data, "missing field `alias`"},
        ReadCase{"version_missing", R"({"alias":"A"})", false, Kind::Data, "missing field `version`"},
        ReadCase{"duplicate_equal_port", R"({"alias":"A","version":"2","fingerprint":"f","port":1,"port":1})", false,
                 Kind::Data, "duplicate field `port`"},
        ReadCase{"array_five", R"(["A","2.0",null,null,"f"])", true},
        ReadCase{"array_nine", R"(["A","2.0","m","t","f",1,"https",true,false])", true},
        ReadCase{"array_four", R"(["A","2.0","m","t"])", false, Kind::Data,
                 "invalid length 4, expected struct DeviceInfo with 9 elements"},
        ReadCase{"array_one", R"(["A"])", false, Kind::Data, "invalid length 1, expected struct DeviceInfo with 9 elements"},
        ReadCase{"array_ten", R"(["A","2.0","m","t","f",1,"https",true,false,1])", false, Kind::Syntax},
        ReadCase{"array_element_type", R"(["A",2,null,null,"f"])", false, Kind::Data, "[1]: invalid type: integer `2`"},
        ReadCase{"string_root", R"("text")", false, Kind::Data, "invalid type: string \"text\", expected struct DeviceInfo"},
        ReadCase{"number_root", "42", false, Kind::Data, "invalid type: integer `42`, expected struct DeviceInfo"},
        ReadCase{"nested_value_for_field", R"({"alias":{"a":1},"version":"2","fingerprint":"f"})", false, Kind::Data,
                 "alias: invalid type: map, expected a string"},
        ReadCase{"open_brace", "{", false, Kind::Syntax},
        ReadCase{"empty", "", false, Kind::Syntax},
        ReadCase{"trailing_text", R"({"alias":"A","version":"2","fingerprint":"f"} x)", false, Kind::Syntax,
                 "trailing characters"},
        ReadCase{"trailing_white_space", "{\"alias\":\"A\",\"version\":\"2\",\"fingerprint\":\"f\"}  \n", true},
        ReadCase{"depth_128", nested(128), true},
        ReadCase{"depth_129", nested(129), false, Kind::Syntax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceInfoReader, AbsentMembersTakeDefaults) {
  auto object = lan::read_device_info(R"({"alias":"A","version":"2.0","fingerprint":"f"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object.info, minimal());
  EXPECT_EQ(object.info->port, 53317);
  EXPECT_EQ(object.info->protocol, "https");
  auto array = lan::read_device_info(R"(["A","2.0",null,null,"f"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array.info, minimal());
}

TEST(DeviceInfoReader, DatagramValueKeepsTheLastDuplicate) {
  auto v = boost::json::parse(R"({"alias":"A","version":"2","fingerprint":"f","port":1,"port":2})");
  auto r = lan::device_info_from_value(v);
  ASSERT_TRUE(r) << r.error.text();
  EXPECT_EQ(r.info->port, 2);
  EXPECT_FALSE(lan::device_info_from_value(boost::json::parse(R"({"alias":"A"})")));
}

TEST(DeviceInfoWriter, GoldenBytes) {
  DeviceInfo own = minimal();
  own.alias = "未命名";
  own.deviceModel = "Quillomer";
  own.deviceType = "desktop";
  own.fingerprint = "F";
  EXPECT_EQ(lan::device_info_json(own),
            R"({"alias":"未命名","version":"2.0","deviceModel":"Quillomer","deviceType":"desktop","fingerprint":"F",)"
            R"("port":53317,"protocol":"https","download":false})");
  own.announce = true;
  EXPECT_TRUE(lan::device_info_json(own).ends_with(R"(,"download":false,"announce":true})"));

  DeviceInfo bare = minimal();
  bare.alias = std::string("q\"t\tx\x01\\/\b\f\r\n", 12);
  EXPECT_EQ(lan::device_info_json(bare),
            R"({"alias":"q\"t\tx\u0001\\/\b\f\r\n","version":"2.0","fingerprint":"f","port":53317,)"
            R"("protocol":"https","download":false})");
}

TEST(DeviceInfoWriter, RoundTripsAndBothSinksAgree) {
  DeviceInfo full{"名 \"x\"\t", "2.1", "m", std::nullopt, "ab", 0, "http", true, false};
  std::string sink = "prefix";
  lan::write_device_info(sink, full);
  EXPECT_EQ(sink, "prefix" + lan::device_info_json(full));
  auto back = lan::read_device_info(lan::device_info_json(full));
  ASSERT_TRUE(back) << back.error.text();
  EXPECT_EQ(*back.info, full);
}

}  // namespace
