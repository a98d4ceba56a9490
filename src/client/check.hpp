#pragma once
// Exit checks: before anything on the machine changes, prove that the chosen exit carries
// traffic — HTTPS to the public resolver over a TCP relay, then a DNS query over a UDP relay —
// and, as a separate warning-only check, HTTPS to the resolver's IPv6 address. When a check
// fails and the service reports a reason for the account ("service_error"), that reason replaces
// the check's error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

class Client;

// The published host name of the resolver at 1.1.1.1: TLS server name and Host header.
inline constexpr std::string_view ResolverHostName = "one.one.one.one";
// The question of the DNS check: three labels, 17 bytes in label form.
inline constexpr std::string_view DNSCheckName = "www.example.com";

inline constexpr std::string_view IPv4HTTPSTarget = "1.1.1.1:443";
inline constexpr std::string_view IPv6HTTPSTarget = "[2606:4700:4700::1111]:443";
inline constexpr std::string_view DNSTarget = "1.1.1.1:53";

struct CheckTimings {
  std::chrono::steady_clock::duration https = std::chrono::seconds(15);      // whole HTTPS check
  std::chrono::steady_clock::duration pipeIdle = std::chrono::seconds(12);   // local end of the pipe
  std::chrono::steady_clock::duration dns = std::chrono::seconds(12);        // whole DNS check
  std::chrono::steady_clock::duration account = std::chrono::seconds(3);     // account query
};

// IPv4 HTTPS, then UDP DNS, through the client's chosen exit. Errors: "IPv4 HTTPS 检测失败：%w",
// "UDP DNS 检测失败：%w", or the account's service error alone.
boost::asio::awaitable<Status> CheckExit(Ctx ctx, Client& c, CheckTimings t = {});
// The HTTPS check against the IPv6 target; its error as it is.
boost::asio::awaitable<Status> CheckIPv6(Ctx ctx, Client& c, CheckTimings t = {});

boost::asio::awaitable<Status> checkHTTPS(Ctx ctx, Client& c, std::string target, CheckTimings t = {});
boost::asio::awaitable<Status> checkDNS(Ctx ctx, Client& c, CheckTimings t = {});
// The account's service error in place of `checkErr` when the service reports one within the
// account query's time; `checkErr` otherwise.
boost::asio::awaitable<Error> exitFailure(Ctx ctx, Client& c, Error checkErr, CheckTimings t = {});

// The 33-byte query for DNSCheckName (type A, class IN, recursion desired) with message ID `id`.
std::vector<std::uint8_t> DNSQuery(std::uint16_t id);
// Whether `answer` answers the query with ID `id`: at least 12 bytes, same ID, the response bit
// set, response code 0, at least one answer record.
bool ValidDNSAnswer(std::span<const std::uint8_t> answer, std::uint16_t id);

}  // namespace t31
