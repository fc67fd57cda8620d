/*
 * Runs post, get and get_stream against loopback HTTPS servers whose answers each test writes as a
 * lambda. The server is made first, because its address goes into the URL and its certificate file
 * into the Options. The tests then look at both sides: the reply or error the client returned, and
 * the requests or bytes the server counted. The start of the error text matters: refused and
 * failed transfers begin with "could not fetch", while an answer over its size limit has another
 * message.
 */
#include "platform/net/https.h"

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/tests/https_server.h"

namespace platform_net {
namespace {

using testing::HttpsServer;
using testing::Request;
using testing::Response;

// Without extra_ca_file the client refuses the test certificate, as the plain Options{} case below
// shows. A test of the time limit passes its own, such as 300 ms.
Options trusting(const HttpsServer& server, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Options o;
  o.limit = limit;
  o.extra_ca_file = server.ca_file();
  return o;
}

TEST(Https, PostSendsHeadersAndBodyAndReadsTheAnswer) {
  HttpsServer server([](const Request&) { return Response{201, {}, "{\"a\":1}"}; });
  const std::vector<Header> headers{{"x-requested-with", "lyn"}, {"content-type", "application/json"}};
  auto reply = post(server.base() + "/api/x", headers, "{\"b\":2}", trusting(server));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"a\":1}");
  ASSERT_EQ(server.count(), 1u);
  const Request r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x");
  EXPECT_EQ(r.header("x-requested-with"), "lyn");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // A client that announces "Expect: 100-continue" may hold its body back for an interim answer,
  // so the header must not be sent.
  EXPECT_FALSE(r.has("expect"));
  EXPECT_EQ(r.body, "{\"b\":2}");
}

TEST(Https, RefusesWithoutSendingWhatIsNotSafe) {
  HttpsServer server([](const Request&) { return Response{}; });
  const std::string plain = "http" + server.base().substr(5);
  const std::string with_user = "https://u:p@" + server.base().substr(8);
  // The line feed would end this header early and let the rest of the value start a new line of
  // the request.
  const std::vector<Header> bad{{"authorization", "Bearer a\nb"}};
  struct Case {
    std::string url;
    std::vector<Header> headers;
    Options options;
  };
  const std::vector<Case> cases{
      {plain, {}, trusting(server)},
      {with_user, {}, trusting(server)},
      {server.base(), bad, trusting(server)},
      {server.base(), {}, Options{}},  // the test certificate is not trusted
  };
  for (const Case& c : cases) {
    auto reply = post(c.url, c.headers, "{}", c.options);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("could not fetch")) << reply.error().message;
    // The value of a refused header may be a credential, so it must not show up in the error text.
    EXPECT_EQ(reply.error().message.find("Bearer"), std::string::npos);
  }
  // One count covers all four cases. Even the untrusted certificate ends the attempt in the TLS
  // handshake, before a request can be read.
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(header_value_ok("a\tb"));
  EXPECT_FALSE(header_value_ok("a\rb"));
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
}

TEST(Https, PostGivesUpOnAServerThatNeverAnswers) {
  HttpsServer server([](const Request&) {
    Response r;
    r.hang = true;
    return r;
  });
  // The server holds the connection until it is destroyed, so the client's own 300 ms limit has to
  // end the call.
  auto reply = post(server.base() + "/x", {}, "{}", trusting(server, std::chrono::milliseconds(300)));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("could not fetch"));
}

TEST(Https, GetKeepsTheBodyWithinItsLimit) {
  HttpsServer server([](const Request& r) { return Response{200, {}, r.target == "/big" ? std::string(2000, 'x') : "ok"}; });
  auto small = get(server.base() + "/small", {}, 1000, trusting(server));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "ok");
  auto big = get(server.base() + "/big", {}, 1000, trusting(server));
  ASSERT_FALSE(big);
  // The server did answer, so an oversized body must not read like a network failure.
  EXPECT_FALSE(big.error().message.starts_with("could not fetch"));
}

// An answer streamed on and on (256 MiB would come) ends the transfer once past the cap, without
// an answer: the server is hung up on well before, whatever the sockets hold in flight (a
// loopback connection's buffers grow to some tens of MiB at most).
TEST(Https, PostEndsAnAnswerPastItsCap) {
  constexpr std::size_t kStreamed = std::size_t{256} << 20;
  // The body is 64 KiB and goes out as one chunk of that size, so 4096 rounds would be needed to
  // reach kStreamed.
  Response endless{200, {}, std::string(std::size_t{64} << 10, 'x'), std::size_t{64} << 10};
  endless.repeat_to = kStreamed;
  HttpsServer server([&](const Request&) { return endless; });
  auto reply = post(server.base() + "/api/x", {}, "{}", trusting(server));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "the answer is larger than 1048576 bytes");
  // A quarter of 256 MiB is 64 MiB, which leaves room for what the sockets buffer.
  // body_bytes_sent() waits until the connection has ended, so the number is final.
  EXPECT_LT(server.body_bytes_sent(), kStreamed / 4);
  // The cap's own length still comes whole.
  HttpsServer whole([](const Request&) { return Response{200, {}, std::string(kMaxReplyBytes, 'y')}; });
  auto at_cap = post(whole.base() + "/api/x", {}, "{}", trusting(whole));
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), kMaxReplyBytes);
}

// A port on this machine that listens for plain connections and never accepts one: whether a
// client connected shows in its queue.
class PlainListener {
 public:
  // The zeroed port asks the kernel for a free one, and getsockname() reads back which it chose.
  // ADD_FAILURE is used because the fatal ASSERT macros cannot return from a constructor.
  PlainListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      ADD_FAILURE() << "no plain listener";
    }
    port_ = ntohs(at.sin_port);
  }
  ~PlainListener() { close(fd_); }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The kernel finishes handshakes for a listening socket by itself, and a connection waiting to
  // be accepted makes it readable. The timeout of 0 makes this a look without waiting.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// /hop/<n> sends the client on to /hop/<n - 1>, /hop/0 answers: both reading forms follow five
// redirects and no more, and none to a plain http address.
TEST(Https, GetsFollowFiveRedirectsEachToHttps) {
  // Declared before the server, so it outlives the handler that refers to it.
  PlainListener plain;
  HttpsServer server([&](const Request& r) {
    if (r.target == "/plain") return Response{302, {{"Location", plain.url()}}, ""};
    // substr(5) drops "/hop/", so "/hop/40" gives 40.
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return Response{200, {}, "end"};
    return Response{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
  });
  using Fetch = std::function<std::expected<std::string, NetError>(const std::string&)>;
  const Fetch whole = [&](const std::string& url) -> std::expected<std::string, NetError> {
    auto r = get(url, {}, 1000, trusting(server));
    if (!r) return std::unexpected(r.error());
    return r->body;
  };
  // Gathers the pieces into one string, so the same cases and checks serve both get and
  // get_stream.
  const Fetch streamed = [&](const std::string& url) -> std::expected<std::string, NetError> {
    std::string body;
    auto r = get_stream(url, {},
                        [&](std::span<const char> bytes, Total) {
                          body.append(bytes.data(), bytes.size());
                          return true;
                        },
                        trusting(server));
    if (!r) return std::unexpected(r.error());
    return body;
  };
  struct Case {
    std::string target;
    bool answered;
    std::size_t requests;
  };
  // "/hop/5" takes six requests, for 5 down to 0. "/hop/6" also takes six, for 6 down to 1, and
  // the sixth redirect, to "/hop/0", is not followed.
  const Case cases[] = {{"/hop/5", true, 6}, {"/hop/6", false, 6}, {"/hop/40", false, 6}, {"/plain", false, 1}};
  for (const Fetch& fetch : {whole, streamed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      // The server lives through all the cases, so each one is measured by the difference in the
      // count.
      const std::size_t before = server.count();
      const auto got = fetch(server.base() + c.target);
      EXPECT_EQ(server.count() - before, c.requests);
      if (c.answered) {
        EXPECT_EQ(got, "end");
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with("could not fetch")) << got.error().message;
      }
    }
  }
  // The error alone would not show whether the client had connected before giving up; the
  // listener's queue does, for both fetches.
  EXPECT_FALSE(plain.connected());
}

TEST(Https, StreamHandsOverChunksAndTheAnnouncedTotal) {
  const std::string body(100'000, 'z');
  // 0 sends a Content-Length. 7000 sends chunked coding without a total: fourteen full pieces and
  // a last one of 2000 bytes.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{7000}}) {
    HttpsServer server([&](const Request&) { return Response{200, {}, body, chunk}; });
    std::string got;
    std::vector<Total> totals;
    auto r = get_stream(server.base() + "/p", {},
                        [&](std::span<const char> bytes, Total total) {
                          got.append(bytes.data(), bytes.size());
                          totals.push_back(total);
                          return true;
                        },
                        trusting(server));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(got, body);
    // With no calls recorded, the loop below would pass without checking anything.
    ASSERT_FALSE(totals.empty());
    for (const Total& t : totals) {
      if (chunk == 0) {
        // An empty optional never equals a number, so this also shows that the total was given.
        EXPECT_EQ(t, body.size());
      } else {
        EXPECT_FALSE(t.has_value());
      }
    }
  }
}

TEST(Https, StreamGivesOtherStatusesWithoutChunks) {
  HttpsServer server([](const Request&) { return Response{404, {}, "not here"}; });
  bool called = false;
  // A 404 is still a reply and not an error: the caller must look at the status, and the body is
  // not handed over.
  auto r = get_stream(server.base() + "/p", {},
                      [&](std::span<const char>, Total) { return called = true; }, trusting(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace platform_net
