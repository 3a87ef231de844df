// Which user holds a TCP socket, read from the kernel's socket tables.

#include "platform/socket_owner.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::platform {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

constexpr unsigned time_wait = 6;

std::optional<std::uint32_t> hex_word(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "0100007F:0CEA" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address as the number it is in memory, so copying the words back in this
// machine's order gives the address's bytes in network order.
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    auto port = port_text.size() == 4 ? hex_word(port_text) : std::nullopt;
    if (!port || (host.size() != 8 && host.size() != 32))
        return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < host.size() / 8; ++i) {
        auto word = hex_word(host.substr(i * 8, 8));
        if (!word)
            return std::nullopt;
        std::memcpy(bytes.data() + i * 4, &*word, 4);
    }
    address a;
    if (host.size() == 8) {
        address_v4::bytes_type b4;
        std::memcpy(b4.data(), bytes.data(), 4);
        a = address_v4(b4);
    } else {
        a = address_v6(bytes);
    }
    return tcp::endpoint(a, static_cast<unsigned short>(*port));
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
        if (i < line.size() && line[i] == '\n')
            break;
    }
    return fields;
}

address plain(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool same(const tcp::endpoint& a, const tcp::endpoint& b) {
    return a.port() == b.port() && plain(a.address()) == plain(b.address());
}

} // namespace

std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    auto fields = fields_of(line);
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':')
        return std::nullopt;
    auto local = parse_endpoint(fields[1]);
    auto remote = parse_endpoint(fields[2]);
    auto state = fields[3].size() == 2 ? hex_word(fields[3]) : std::nullopt;
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (!local || !remote || !state || ec != std::errc() ||
        end != fields[7].data() + fields[7].size())
        return std::nullopt;
    return TcpTableRow{*local, *remote, *state, static_cast<uid_t>(uid)};
}

Result<uid_t> tcp_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    bool read_any = false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        if (!table)
            continue;
        read_any = true;
        for (std::string line; std::getline(table, line);) {
            auto row = parse_tcp_table_row(line);
            // A socket in time-wait has no owner any more (the table shows 0).
            if (row && row->state != time_wait && same(row->local, local) &&
                same(row->remote, remote))
                return row->uid;
        }
    }
    if (!read_any)
        return Result<uid_t>::failure("the kernel's TCP tables cannot be read");
    return Result<uid_t>::failure(
        "no socket from " + local.address().to_string() + ":" + std::to_string(local.port()) +
        " to " + remote.address().to_string() + ":" + std::to_string(remote.port()));
}

} // namespace tarvex::platform
