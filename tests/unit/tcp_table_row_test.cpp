#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using tarvex::platform::parse_tcp_table_row;
using tarvex::platform::tcp_socket_owner;

TEST(TcpTableRow, RowsOfBothTablesGiveTheirEndsStateAndOwner) {
    // As this (little-endian) machine's kernel prints them.
    struct Case {
        std::string line;
        tcp::endpoint local, remote;
        unsigned state;
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"   3: 0100007F:C350 0100007F:9C52 01 00000000:00000000 00:00000000 00000000  1001 "
         "       0 123456 1 0000000000000000 20 4 30 10 -1",
         {make_address("127.0.0.1"), 50000},
         {make_address("127.0.0.1"), 40018},
         1,
         1001},
        {"   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
         "       0 2222 1 0000000000000000 100 0 0 10 0",
         {make_address("0.0.0.0"), 22},
         {make_address("0.0.0.0"), 0},
         10,
         0},
        {"  12: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000200007F:D431 06 "
         "00000000:00000000 03:00000F2A 00000000     0        0 0 3 0000000000000000",
         {make_address("::ffff:127.0.0.1"), 8080},
         {make_address("::ffff:127.0.0.2"), 54321},
         6,
         0},
        {"   1: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000 65534        0 9 1 0000000000000000",
         {make_address("::1"), 80},
         {make_address("::"), 0},
         10,
         65534},
    };
    for (const auto& c : cases) {
        auto row = parse_tcp_table_row(c.line);
        ASSERT_TRUE(row) << c.line;
        EXPECT_EQ(row->local, c.local) << c.line;
        EXPECT_EQ(row->remote, c.remote) << c.line;
        EXPECT_EQ(row->state, c.state) << c.line;
        EXPECT_EQ(row->uid, c.uid) << c.line;
    }
}

TEST(TcpTableRow, TheHeadingAndDamagedRowsAreNone) {
    for (std::string line :
         {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
          "timeout inode",
          "", "   3: 0100007F:C350 0100007F:9C52 01 00000000:00000000 00:00000000 00000000",
          "   3: 0100007F:C35 0100007F:9C52 01 00000000:00000000 00:00000000 00000000 1 0 1",
          "   3: 0100007G:C350 0100007F:9C52 01 00000000:00000000 00:00000000 00000000 1 0 1",
          "   3: 0100007F 0100007F:9C52 01 00000000:00000000 00:00000000 00000000 1 0 1",
          "   3: 0100007F:C350 0100007F:9C52 01 00000000:00000000 00:00000000 00000000 -1 0 1",
          "   3: 0100007F:C350 0100007F:9C52 1 00000000:00000000 00:00000000 00000000 1 0 1",
          "   3 0100007F:C350 0100007F:9C52 01 00000000:00000000 00:00000000 00000000 1 0 1"})
        EXPECT_FALSE(parse_tcp_table_row(line)) << line;
}

// A real connection on loopback, looked up from both ends.
TEST(TcpTableRow, ALoopbackConnectionsOwnerIsFoundFromEitherEnd) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    tcp::endpoint listening(make_address("127.0.0.1"), ntohs(addr.sin_port));
    tcp::endpoint connecting(make_address("127.0.0.1"), ntohs(mine.sin_port));

    auto owner = tcp_socket_owner(connecting, listening);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());
    // The v4-mapped form names the same socket.
    owner = tcp_socket_owner(tcp::endpoint(make_address("::ffff:127.0.0.1"), connecting.port()),
                             listening);
    EXPECT_TRUE(owner);
    // No socket has these two ends.
    tcp::endpoint nobody(make_address("127.0.0.1"), listening.port());
    owner = tcp_socket_owner(nobody, nobody);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), "no socket from 127.0.0.1:" + std::to_string(listening.port()) +
                                 " to 127.0.0.1:" + std::to_string(listening.port()));
    ::close(client);
    ::close(server);
}

} // namespace
