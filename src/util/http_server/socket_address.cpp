/*
 * Turns "host:port" text into a SocketAddress and back, and tests one for loopback. Parsing splits
 * off the port, then lets Asio check the host and keeps Asio's spelling of it, so
 * "[0:0:0:0:0:0:0:1]:80" is stored as "::1".
 */
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <optional>

#include "util/http_server/http_server.hpp"

namespace kavo::util {
namespace {

constexpr const char* kInvalid = "invalid socket address syntax";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so the value cannot overflow before the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects "80x", where from_chars succeeds after reading just 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:8443" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(kInvalid);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.v6 = true;
  } else {
    // An IPv6 address without brackets, such as "::1:80", splits into "::1" and "80" and then
    // fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(kInvalid);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto number = parse_port(port);
  if (!number) return std::unexpected(kInvalid);
  boost::system::error_code ec;
  const std::string host_text(host);
  if (address.v6) {
    auto v6 = boost::asio::ip::make_address_v6(host_text, ec);
    if (ec) return std::unexpected(kInvalid);
    address.ip = v6.to_string();
  } else {
    auto v4 = boost::asio::ip::make_address_v4(host_text, ec);
    if (ec) return std::unexpected(kInvalid);
    address.ip = v4.to_string();
  }
  address.port = *number;
  return address;
}

std::string SocketAddress::to_string() const {
  const std::string port_text = std::to_string(port);
  return v6 ? "[" + ip + "]:" + port_text : ip + ":" + port_text;
}

bool SocketAddress::is_loopback() const {
  boost::system::error_code ec;
  if (v6) {
    auto v6_address = boost::asio::ip::make_address_v6(ip, ec);
    return !ec && v6_address == boost::asio::ip::address_v6::loopback();
  }
  auto v4 = boost::asio::ip::make_address_v4(ip, ec);
  return !ec && (v4.to_uint() >> 24) == 127;
}

}  // namespace kavo::util
