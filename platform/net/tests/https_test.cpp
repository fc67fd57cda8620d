#include "platform/net/https.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/tests/https_server.h"

namespace platform_net {
namespace {

using testing::HttpsServer;
using testing::Request;
using testing::Response;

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
  EXPECT_FALSE(r.has("expect"));
  EXPECT_EQ(r.body, "{\"b\":2}");
}

TEST(Https, RefusesWithoutSendingWhatIsNotSafe) {
  HttpsServer server([](const Request&) { return Response{}; });
  const std::string plain = "http" + server.base().substr(5);
  const std::string with_user = "https://u:p@" + server.base().substr(8);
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
    EXPECT_EQ(reply.error().message.find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(header_value_ok("a\tb"));
  EXPECT_FALSE(header_value_ok("a\rb"));
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
}

TEST(Https, PostGivesUpOnAServerThatNeverAnswers) {
  HttpsServer server([](const Request&) {
    Response r;
    r.hang = true;
    return r;
  });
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
  EXPECT_FALSE(big.error().message.starts_with("could not fetch"));
}

TEST(Https, StreamHandsOverChunksAndTheAnnouncedTotal) {
  const std::string body(100'000, 'z');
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
    ASSERT_FALSE(totals.empty());
    for (const Total& t : totals) {
      if (chunk == 0) {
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
  auto r = get_stream(server.base() + "/p", {},
                      [&](std::span<const char>, Total) { return called = true; }, trusting(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace platform_net
