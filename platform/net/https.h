// HTTPS requests to the maker's services. Only https addresses are spoken to, redirects
// included, and a request follows at most kMaxRedirects of them; the peer's certificate and host
// name are always verified against the system's certificate bundle (plus, where a build for tests
// names one, an extra trusted CA file). Nothing of a request or an answer reaches the log or an
// error text: errors carry the transfer's own English description only, never a header, a body or
// an address's credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform_net {

struct Header {
  std::string name;
  std::string value;
};

struct Options {
  // The whole exchange of a blocking request; the connect phase of a streaming one.
  std::chrono::milliseconds limit{20'000};
  // A certificate file trusted besides the system's bundle (tests); empty for none.
  std::string extra_ca_file;
};

// English text of a failed transfer. Network failures begin "could not fetch".
struct NetError {
  std::string message;
};

struct Reply {
  long status = 0;
  std::string body;
};

// True for a header value a request may carry: no control character other than tab.
bool header_value_ok(std::string_view value);

// True for an absolute https address without a user name or password.
bool https_address_ok(std::string_view url);

inline constexpr long kMaxRedirects = 5;
// The longest answer a POST keeps.
inline constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

// POSTs `body` (sent as is) without following redirects; the answer's status and body, or a
// failure when the request cannot be built (an address that is not https, an invalid header
// value), sent or answered in time. An answer longer than kMaxReplyBytes ends the transfer with
// a failure that says so. Blocks the calling thread.
std::expected<Reply, NetError> post(std::string_view url, std::span<const Header> headers,
                                    std::string_view body, const Options& options);

// GETs a small document whole, following https redirects; a body longer than `max_bytes` ends
// the transfer with a failure that says so (and is no network failure).
std::expected<Reply, NetError> get(std::string_view url, std::span<const Header> headers,
                                   std::uint64_t max_bytes, const Options& options);

// The Content-Length the answer announced, when it was a decimal number.
using Total = std::optional<std::uint64_t>;
// Called with each received chunk of a successful answer; returning false ends the transfer.
using Chunk = std::function<bool(std::span<const char> bytes, Total total)>;

// How long a streaming transfer may run: the whole of it, connect included, and how long its
// average speed may stay below a floor before it counts as stalled.
struct StreamLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
};

struct Streamed {
  long status = 0;
  Total total;
};

// GETs a document, handing each chunk of a status-200 answer to `chunk` as it arrives; another
// status ends the transfer without a chunk and comes back as the answer. A failure when the
// request cannot be made, the transfer breaks off, outlives its deadline or stalls (network
// failures, each saying which), or `chunk` refused.
std::expected<Streamed, NetError> get_stream(std::string_view url, std::span<const Header> headers,
                                             const Chunk& chunk, const Options& options,
                                             const StreamLimits& limits = {});

}  // namespace platform_net
