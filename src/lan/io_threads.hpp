#pragma once
#include <boost/asio/io_context.hpp>

namespace lan {

// One of the LAN connections' own threads (each running an io_context of its own), taken in
// turn: a connection, served or opened to a peer, does all its reads and writes on one. On the
// shared run time every TLS record (16 KiB) was a handler queued for whichever worker woke up,
// and the wake-ups, not the cryptography, set a transfer's pace. The contexts outlive every server
// and request: a connection may outlive the server or request that made it.
boost::asio::io_context& connection_context();

}  // namespace lan
