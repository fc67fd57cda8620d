#include "platform/net/https.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace platform_net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

std::unexpected<NetError> net_fail(std::string message) {
  return std::unexpected(NetError{std::move(message)});
}

std::unexpected<NetError> transfer_fail(CURLcode code) {
  return net_fail(fmt::format("could not fetch: {}", curl_easy_strerror(code)));
}

// A handle with what every request of the program shares; the headers stay owned by `list`.
std::expected<Easy, NetError> make_easy(std::string_view url, std::span<const Header> headers,
                                        const Options& options, List& list) {
  if (!https_address_ok(url)) return net_fail("could not fetch: the address is not a plain https address");
  for (const Header& h : headers) {
    if (!header_value_ok(h.value)) return net_fail("could not fetch: a header value holds a control character");
  }
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return net_fail("could not fetch: no transfer handle");
  CURL* c = easy.get();
  const std::string address(url);
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The library follows any number of redirects by default: a loop of them would run a request
  // until its time limit.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  if (!options.extra_ca_file.empty()) {
    // The extra file is the bundle; the system's certificates stay trusted through their folder.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_slist* l = nullptr;
  for (const Header& h : headers) {
    const std::string line = fmt::format("{}: {}", h.name, h.value);
    curl_slist* next = curl_slist_append(l, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(l);
      return net_fail("could not fetch: no memory for the headers");
    }
    l = next;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* next = curl_slist_append(l, "Expect:")) l = next;
  list.reset(l);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, l);
  return easy;
}

long status_of(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct Whole {
  std::string body;
  std::uint64_t max = 0;
  bool too_large = false;
};

size_t write_whole(char* data, size_t one, size_t n, void* user) {
  auto* w = static_cast<Whole*>(user);
  const size_t size = one * n;
  if (w->body.size() + size > w->max) {
    w->too_large = true;
    return 0;
  }
  w->body.append(data, size);
  return size;
}

// Runs a transfer that keeps its answer whole: a body longer than `max_bytes` ends it with a
// failure that says so (and is no network failure).
std::expected<Reply, NetError> perform_whole(CURL* c, std::uint64_t max_bytes, const Options& options) {
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  Whole whole{{}, max_bytes, false};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_whole);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &whole);
  const CURLcode done = curl_easy_perform(c);
  if (whole.too_large) return net_fail(fmt::format("the answer is larger than {} bytes", max_bytes));
  if (done != CURLE_OK) return transfer_fail(done);
  return Reply{status_of(c), std::move(whole.body)};
}

struct Stream {
  CURL* easy = nullptr;
  const Chunk* chunk = nullptr;
  bool started = false;
  long status = 0;
  Total total;
  bool other_status = false;
  bool refused = false;
};

size_t write_stream(char* data, size_t one, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t size = one * n;
  if (!s->started) {
    s->started = true;
    s->status = status_of(s->easy);
    curl_off_t length = -1;
    if (curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      s->total = static_cast<std::uint64_t>(length);
    }
  }
  if (s->status != 200) {
    s->other_status = true;
    return 0;
  }
  if (!(*s->chunk)(std::span<const char>(data, size), s->total)) {
    s->refused = true;
    return 0;
  }
  return size;
}

}  // namespace

bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool https_address_ok(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    const CURLUcode got = curl_url_get(u.get(), part, &value, 0);
    if (value != nullptr) curl_free(value);
    if (got == CURLUE_OK) return false;
  }
  return true;
}

std::expected<Reply, NetError> post(std::string_view url, std::span<const Header> headers,
                                    std::string_view body, const Options& options) {
  List list;
  auto easy = make_easy(url, headers, options, list);
  if (!easy) return std::unexpected(std::move(easy).error());
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  return perform_whole(c, kMaxReplyBytes, options);
}

std::expected<Reply, NetError> get(std::string_view url, std::span<const Header> headers,
                                   std::uint64_t max_bytes, const Options& options) {
  List list;
  auto easy = make_easy(url, headers, options, list);
  if (!easy) return std::unexpected(std::move(easy).error());
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  return perform_whole(c, max_bytes, options);
}

std::expected<Streamed, NetError> get_stream(std::string_view url, std::span<const Header> headers,
                                             const Chunk& chunk, const Options& options,
                                             const StreamLimits& limits) {
  List list;
  auto easy = make_easy(url, headers, options, list);
  if (!easy) return std::unexpected(std::move(easy).error());
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limits.deadline.count())));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max<long>(1, limits.stall_bytes_per_second));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(limits.stall_time.count())));
  Stream s;
  s.easy = c;
  s.chunk = &chunk;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_stream);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode done = curl_easy_perform(c);
  const auto ran = std::chrono::steady_clock::now() - started;
  if (s.other_status) return Streamed{s.status, s.total};
  if (s.refused) return net_fail("the download was stopped by its reader");
  if (done == CURLE_OPERATION_TIMEDOUT) {
    // The deadline, the stall limit and the connect limit end a transfer with the same code; how
    // long it ran and whether it got connected tell them apart. The time is taken around the whole
    // call: the library's own total leaves out its set-up (the name lookup among it), which on a
    // busy machine can put a transfer ended by the deadline under the deadline.
    curl_off_t secured_us = 0;
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured_us);
    // A stall is the stall time of slow transfer at the least: a connected transfer ended sooner
    // was ended by the deadline, whose timer the library may fire a hair before ours runs out.
    if (ran >= limits.deadline || (secured_us > 0 && ran < limits.stall_time)) {
      return net_fail("could not fetch: the download did not finish in time");
    }
    if (secured_us > 0) return net_fail("could not fetch: the download stalled");
  }
  if (done != CURLE_OK) return transfer_fail(done);
  if (!s.started) {
    s.status = status_of(c);
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      s.total = static_cast<std::uint64_t>(length);
    }
  }
  return Streamed{s.status, s.total};
}

}  // namespace platform_net
