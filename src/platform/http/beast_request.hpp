#pragma once

// Internal to the HTTP layer (and the request fuzz target): the request parser the server's
// connections use, and the request it read turned into the form the handlers take.

#include "platform/http/message.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform::http::detail {

// Beast's own parser stores a header's name and value behind 16-bit offsets and throws, from
// inside the read, for one over 64 KiB; a browser sends all its cookies as one such header.
// This one keeps every header itself and gives Beast's message only those that fit there
// (what the WebSocket handshake reads of it is small).
class RequestReader : public boost::beast::http::basic_parser<true> {
  public:
    boost::beast::http::request<boost::beast::http::string_body> message;
    std::vector<Header> headers;

  private:
    static constexpr std::size_t fits = 65000;
    std::optional<boost::beast::http::string_body::reader> body_;

    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code&) override {
        message.target(target);
        if (method != boost::beast::http::verb::unknown)
            message.method(method);
        else
            message.method_string(method_text);
        message.version(version);
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value, boost::beast::error_code&) override {
        headers.push_back({std::string(name_text), std::string(value)});
        if (name_text.size() <= fits && value.size() <= fits)
            message.insert(name, name_text, value);
    }
    void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override {
        body_.emplace(message.base(), message.body());
        body_->init(length, ec);
    }
    std::size_t on_body_impl(boost::beast::string_view data,
                             boost::beast::error_code& ec) override {
        return body_->put(boost::asio::buffer(data.data(), data.size()), ec);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code& ec) override {
        ec = {};
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   boost::beast::error_code& ec) override {
        return body_->put(boost::asio::buffer(data.data(), data.size()), ec);
    }
    void on_finish_impl(boost::beast::error_code& ec) override {
        if (body_)
            body_->finish(ec);
        else
            ec = {};
    }
};

// too_large: the body was over the connection's limit and was not read. Takes the reader's
// headers.
Request to_request(RequestReader& reader, bool too_large);

} // namespace tarvex::platform::http::detail
