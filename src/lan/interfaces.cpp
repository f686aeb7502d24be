/*
 * Chooses the IPv4 addresses of the local network, joins the discovery multicast group on them and
 * announces the device there. open_lan_interfaces builds a complete NetState, publishes it in the
 * service and wakes those waiting on net_changed; if the device is visible it then replaces the
 * mDNS responder and sends one announcement. The locks on net, state and the responder are each
 * held for a short copy or swap, and none is held while datagrams are sent or a responder is
 * started or destroyed.
 */
#include "lan/interfaces.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "common/os_error.hpp"
#include "lan/mdns.hpp"
#include "lan/peer_table.hpp"

namespace lan {
namespace ip = boost::asio::ip;

namespace {

// Names of tunnels, VPNs and virtual machines' adapters as users see them, then the kernel names
// Linux gives virtual interfaces (veth pairs, bridges of virtual machines and containers, VPNs).
constexpr std::array<std::string_view, 36> kSkip = {
    "vpn",     "vmware",  "virtualbox", "hyper-v", "hyperv",    "loopback", "wsl",    "tap",   "tun",
    "wintun",  "vgate",   "hamachi",    "zerotier", "radmin",   "tailscale", "clash", "wireguard", "docker",
    "vethernet", "gamelan", "openvpn",  "tunnel",  "加速",      "npcap",
    "veth",    "virbr",   "br-",        "vmnet",   "vboxnet",   "wg",       "zt",     "lxc",   "lxdbr",
    "cni",     "flannel", "podman"};

// Guards g_source, which replaces the system's adapter list when it is set.
std::mutex g_source_lock;
std::function<common::Result<std::vector<AdapterAddress>>()> g_source;

int address_class(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 2;
  return -1;
}

// Closes the descriptor on every early co_return. release() gives up ownership once the asio
// socket has it, as it would otherwise be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// Matches anywhere in the name, so "tun0" is caught by "tun". Only ASCII letters are lowered,
// which leaves UTF-8 bytes intact; entries of kSkip must therefore be in lower case to match.
bool is_virtual_adapter(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::any_of(kSkip.begin(), kSkip.end(), [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

std::vector<ip::address_v4> choose_addresses(const std::vector<AdapterAddress>& list) {
  std::vector<ip::address_v4> out;
  for (const auto& a : list) {
    if (!a.up || is_virtual_adapter(a.name) || !a.address.is_v4()) continue;
    const auto v4 = a.address.to_v4();
    const auto first = v4.to_bytes()[0];
    if (first == 127 || first == 169) continue;
    if (address_class(v4) < 0) continue;
    // An address listed twice is kept once, so the group is joined and an announcement sent once
    // for it.
    if (std::find(out.begin(), out.end(), v4) != out.end()) continue;
    out.push_back(v4);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    const int cx = address_class(x), cy = address_class(y);
    if (cx != cy) return cx < cy;
    return x.to_uint() < y.to_uint();
  });
  return out;
}

common::Result<std::vector<AdapterAddress>> list_adapters() {
  {
    std::lock_guard l(g_source_lock);
    // The source runs with the lock held, so it must not call list_adapters or set_adapter_source
    // itself: the mutex is not recursive.
    if (g_source) return g_source();
  }
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return common::fail(common::os_error_text(errno));
  std::vector<AdapterAddress> out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (!i->ifa_addr) continue;
    AdapterAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a.address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      a.address = ip::address_v6(b);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(all);
  return out;
}

// An empty function brings back the system's own list.
void set_adapter_source(std::function<common::Result<std::vector<AdapterAddress>>()> source) {
  std::lock_guard l(g_source_lock);
  g_source = std::move(source);
}

std::string instance_name(std::string_view alias) {
  std::string out;
  for (char c : alias) {
    // At most 32 characters, well within the 63 bytes of a DNS label. "Li's PC 2" becomes
    // "LisPC2"; an alias without ASCII letters or digits leaves nothing, and the fixed name is
    // used.
    if (out.size() == 32) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out.empty() ? "Quillomer" : out;
}

// Both parameters are taken by value, so the coroutine keeps them alive across its suspensions. An
// address that fails to open, bind or send is passed over and the others are still tried.
Task<void> send_announce(std::shared_ptr<NetState> net, DeviceInfo record) {
  const std::string text = device_info_json(record);
  auto ex = co_await asio::this_coro::executor;
  for (const auto& a : net->addrs) {
    boost::system::error_code ec;
    ip::udp::socket s(ex);
    s.open(ip::udp::v4(), ec);
    if (ec) continue;
    // Port 0 lets the system pick a free source port; only the address matters here.
    s.bind(ip::udp::endpoint(a, 0), ec);
    if (ec) continue;
    // Linux sends a multicast datagram through the interface that owns the source address.
    co_await s.async_send_to(asio::buffer(text), ip::udp::endpoint(ip::make_address_v4(kMulticastGroup), kLanPort),
                             asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> announce_once(Service service) {
  std::shared_ptr<NetState> net;
  {
    auto n = co_await service->net.lock();
    // Copies the shared pointer, so this NetState stays alive even if another is published while
    // the announcement is being sent.
    net = *n;
  }
  if (!net) co_return;
  std::optional<DeviceInfo> record;
  {
    auto st = co_await service->state.lock();
    if (st->visible) record = device_info_of(*st, true);
  }
  if (!record) co_return;
  co_await send_announce(net, *record);
}

Task<common::Result<std::vector<ip::address_v4>>> open_lan_interfaces(Service service) {
  auto adapters = list_adapters();
  if (!adapters) co_return std::unexpected(adapters.error());
  const auto chosen = choose_addresses(*adapters);
  // With no usable address the old state is withdrawn: net becomes null, the responder is dropped
  // and waiters are woken before the error is returned.
  if (chosen.empty()) {
    {
      auto net = co_await service->net.lock();
      *net = nullptr;
    }
    std::shared_ptr<void> dropped;
    {
      std::lock_guard l(service->mdns_lock);
      dropped = std::move(service->mdns);
      service->mdns = nullptr;
    }
    // The responder is destroyed here, after mdns_lock has been released, so its teardown does not
    // hold up others who need the lock.
    dropped.reset();
    service->net_changed.notify_all();
    co_return std::unexpected(std::string("没有可用的局域网网卡"));
  }

  Fd sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) co_return std::unexpected(common::os_error_text(errno));
  const int one = 1;
  // Must be set before bind. On Linux it lets several UDP sockets share the port, provided each of
  // them sets it.
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    co_return std::unexpected(common::os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kLanPort);
  // Bound to all addresses because multicast datagrams are addressed to the group; on Linux a
  // socket bound to one adapter's address would not receive them.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    co_return std::unexpected(fmt::format("邻座发现端口 {} 没能绑上：{}", kLanPort, common::os_error_text(errno)));
  // A TTL of 1 keeps multicast sent from this socket within the local network, and loopback lets
  // listeners on the same machine receive it.
  const unsigned char loop = 1, ttl = 1;
  (void)::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  (void)::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  auto state = std::make_shared<NetState>();
  // Membership is per interface, selected by its address. An address that cannot join is left out,
  // and the call fails only if none could.
  for (const auto& a : chosen) {
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kMulticastGroup, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(a.to_uint());
    if (::setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) state->addrs.push_back(a);
  }
  if (state->addrs.empty()) co_return std::unexpected(std::string("局域网网卡没法加入组播"));
  boost::system::error_code ec;
  auto udp = std::make_shared<ip::udp::socket>(co_await asio::this_coro::executor);
  udp->assign(ip::udp::v4(), sock.fd, ec);
  if (ec) co_return std::unexpected(ec.message());
  // Only after a successful assign does the asio socket own the descriptor; until then sock has to
  // close it.
  sock.release();
  udp->non_blocking(true, ec);
  // The state is complete before it is published below, so readers do not find a NetState without
  // its socket or addresses.
  state->socket = udp;

  {
    auto net = co_await service->net.lock();
    *net = state;
  }
  service->net_changed.notify_all();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let the loop see the swap

  bool visible = false;
  std::string alias, fingerprint;
  {
    auto st = co_await service->state.lock();
    visible = st->visible;
  }
  if (!visible) co_return state->addrs;
  {
    auto st = co_await service->state.lock();
    alias = st->alias;
  }
  {
    auto st = co_await service->state.lock();
    fingerprint = st->fingerprint;
  }
  // The lambda captures locals by reference, which holds because the coroutine waits here, frame
  // intact, until the pool has finished.
  auto responder = co_await on_blocking_pool([&] { return advertise(instance_name(alias), state->addrs.front(), fingerprint); });
  std::shared_ptr<void> old;
  {
    std::lock_guard l(service->mdns_lock);
    old = std::move(service->mdns);
    service->mdns = responder;
  }
  old.reset();
  // Has to follow the publishing above, since announce_once takes its addresses from service->net.
  co_await announce_once(service);
  co_return state->addrs;
}

}  // namespace lan
