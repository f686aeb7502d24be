#pragma once
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lan/device_info.hpp"
#include "lan/service.hpp"

namespace lan {

inline constexpr const char* kMulticastGroup = "224.0.0.167";

// One address of one network interface, as the system lists them.
struct AdapterAddress {
  std::string name;  // the kernel's interface name
  boost::asio::ip::address address;
  bool up = true;
};

// The interface's name marks it as virtual, a tunnel or a VPN.
bool is_virtual_adapter(std::string_view name);
// The private IPv4 addresses to take part in discovery through, in preference order
// (192.168.0.0/16, then 10.0.0.0/8, then 172.16.0.0/12, each ascending), each once.
std::vector<boost::asio::ip::address_v4> choose_addresses(const std::vector<AdapterAddress>& list);
// Every address of every interface (getifaddrs), or the system's error text.
common::Result<std::vector<AdapterAddress>> list_adapters();

// The mDNS instance name: the ASCII letters and digits of the alias, at most 32; "Quillomer"
// when there are none.
std::string instance_name(std::string_view alias);

// Opens the network side: picks the addresses, binds the multicast socket on 0.0.0.0:53317,
// joins the group through each address, publishes the result in `net` (waking `net_changed`),
// advertises by mDNS and announces once while visible. Answers the joined addresses or an error
// text ("没有可用的局域网网卡", "邻座发现端口 53317 没能绑上：{}", "局域网网卡没法加入组播", ...).
Task<common::Result<std::vector<boost::asio::ip::address_v4>>> open_lan_interfaces(Service service);

// Multicasts the own record (announce true) through every address of the network side, while
// visible and while there is one.
Task<void> announce_once(Service service);
// One datagram per address, each from a fresh socket bound to that address.
Task<void> send_announce(std::shared_ptr<NetState> net, DeviceInfo record);

// Where the adapters come from; tests put a list of their own in place.
void set_adapter_source(std::function<common::Result<std::vector<AdapterAddress>>()> source);

}  // namespace lan
