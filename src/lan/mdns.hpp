#pragma once
#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <string>

namespace lan {

// Advertises the device as "<instance>._localsend._tcp.local." through the system's Avahi
// daemon: host "<instance>.local" with the one address, port 53317, TXT exactly "fn=<fingerprint>".
// On a name collision it registers again under Avahi's alternative name. Answers the responder
// handle (dropping it withdraws the records), or nullptr when no daemon can be reached (logged
// once) or the records are refused.
std::shared_ptr<void> advertise(const std::string& instance, const boost::asio::ip::address_v4& address,
                                const std::string& fingerprint);

}  // namespace lan
