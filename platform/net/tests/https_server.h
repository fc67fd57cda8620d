// A loopback HTTPS server for tests: it listens on 127.0.0.1 at a free port, presents a
// certificate made for it at start (127.0.0.1 in its subjectAltName), written to a file the
// client may trust, and answers each request with what the test's handler returns. One request
// per connection; every request it read is kept for the test to look at.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform_net::testing {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in small letters
  std::string body;

  // The header's value, or "" when it was not sent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const { return headers.contains(name); }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent with chunked transfer coding in pieces of this many bytes (0: with Content-Length).
  std::size_t chunk = 0;
  // Reads the request and never answers (until the server ends).
  bool hang = false;
  // Sends the head with the whole body's Content-Length and this many bytes of the body, then
  // nothing more until the server ends.
  std::optional<std::size_t> stall_after = std::nullopt;
  // With chunked transfer coding: the body sent again and again, until this many bytes in all or
  // the client hangs up (0: once).
  std::size_t repeat_to = 0;
};

class HttpsServer {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base() const;
  // The PEM file of the server's certificate.
  std::string ca_file() const;
  // Every request read so far, in order.
  std::vector<Request> requests() const;
  std::size_t count() const;
  // The body bytes written to clients in all, once no connection is being served (it waits).
  std::size_t body_bytes_sent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_net::testing
