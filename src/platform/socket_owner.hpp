#pragma once

#include "platform/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace tarvex::platform {

// One row of the kernel's TCP socket table (/proc/net/tcp or /proc/net/tcp6).
struct TcpTableRow {
    boost::asio::ip::tcp::endpoint local, remote;
    unsigned state = 0; // the kernel's TCP state number: 1 established, 6 time-wait, 10 listen
    uid_t uid = 0;
};

// A data row of either table; nullopt for the heading or anything else.
std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line);

// The user owning the TCP socket whose own end is `local` and whose peer is `remote`, as the
// kernel's tables of this network namespace have it: for a connection accepted here, pass
// the peer's endpoint as `local` and ours as `remote` to learn who connected. IPv4 and
// v4-mapped IPv6 addresses compare as one. An error when no live socket matches.
Result<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote);

} // namespace tarvex::platform
