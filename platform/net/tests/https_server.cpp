#include "platform/net/tests/https_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace platform_net::testing {

namespace {

using asio::ip::tcp;

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The trailing '\r' is dropped because getline splits at '\n' alone: " 5\r" becomes "5".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Copies the text, since the memory belongs to the BIO and goes away with BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is freed here.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for 127.0.0.1, valid from an hour ago for a day: PEM texts of
// the certificate and its key.
std::pair<std::string, std::string> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test key");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Being its own CA lets the same certificate serve as the server's identity and as the client's
  // trusted file.
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // A client that connects to a numeric address matches it against IP entries, not DNS names.
  add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing");
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::pair<std::string, std::string> out{bio_text(cb), bio_text(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Names are stored in lower case and matched exactly, so ask with a lower-case name; an absent
// header gives an empty string.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpsServer::Impl {
  Handler handler;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string folder;
  std::string ca_path;
  unsigned short port = 0;

  mutable std::mutex lock;
  std::condition_variable ending_cv;
  bool ending = false;
  std::vector<Request> seen;
  std::condition_variable idle_cv;
  // Connections accepted whose serve call has not yet returned; body_bytes_sent waits for this to
  // reach zero.
  std::size_t serving = 0;
  // Body bytes written, without chunk framing; the part sent before a stall is not counted.
  std::size_t body_sent = 0;
  std::vector<std::thread> connections;
  std::thread accepter;

  void serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    asio::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf buffer;
    // This may read beyond the blank line, so the buffer can already hold the start of the body.
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    Request request;
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    {
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the target
      // "/a".
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      request.method = line.substr(0, a);
      request.target = line.substr(a + 1, b - a - 1);
    }
    while (std::getline(in, line) && line != "\r" && !line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    std::size_t length = 0;
    if (request.has("content-length")) length = std::stoul(request.header("content-length"));
    // The header lines have been consumed from the buffer by now, so its size counts body bytes
    // alone.
    while (buffer.size() < length) {
      asio::read(stream, buffer, asio::transfer_at_least(1), ec);
      if (ec) return;
    }
    request.body.assign(asio::buffers_begin(buffer.data()),
                        asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
    {
      std::lock_guard hold(lock);
      // Recorded before the handler runs, so a request that is left hanging still shows up in
      // requests() and count().
      seen.push_back(request);
    }
    // Runs on the connection's thread without the lock, so handlers of several connections can
    // overlap. A handler may call requests(), but body_bytes_sent() would wait for the handler's
    // own connection. An exception leaving it would terminate the process.
    const Response response = handler(request);
    // Keeps the connection open without further data until the destructor sets `ending`.
    const auto wait_for_end = [this] {
      std::unique_lock hold(lock);
      ending_cv.wait(hold, [this] { return ending; });
    };
    if (response.hang) return wait_for_end();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.chunk > 0 && !response.stall_after) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // A stalled answer announces its full length: with a 10-byte body and stall_after 4, the
      // client is promised 10 bytes and receives 4.
      head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    if (response.stall_after) {
      asio::write(stream, asio::buffer(response.body.substr(0, *response.stall_after)), ec);
      return wait_for_end();
    }
    if (response.chunk > 0) {
      char size_line[32];
      // The body is repeated until repeat_to is reached, and a chunk does not cross the body's
      // end: 10 bytes with chunk 4 and repeat_to 12 go out as 4, 4, 2 and 2. An empty body skips
      // the loop, which also avoids the division by zero in the modulo.
      const std::size_t total = std::max(response.repeat_to, response.body.size());
      for (std::size_t at = 0; at < total && !response.body.empty();) {
        const std::size_t from = at % response.body.size();
        const std::size_t n = std::min({response.chunk, response.body.size() - from, total - at});
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        asio::write(stream, asio::buffer(std::string(size_line) + response.body.substr(from, n) + "\r\n"), ec);
        if (ec) return;
        at += n;
        std::lock_guard hold(lock);
        // Added chunk by chunk, so a client that breaks off leaves the count of what was written
        // until then.
        body_sent += n;
      }
      asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
    } else {
      asio::write(stream, asio::buffer(response.body), ec);
      if (ec) return;
      std::lock_guard hold(lock);
      body_sent += response.body.size();
    }
    stream.shutdown(ec);
  }

  void accept_loop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard hold(lock);
      // Tested before the accept error, so the destructor's wake-up ends the loop whether or not
      // that connection came through.
      if (ending) return;
      if (ec) continue;
      // Raised under the lock before the thread exists, so a waiter cannot see zero between the
      // accept and the start of serving.
      ++serving;
      connections.emplace_back([this, s = std::move(socket)]() mutable {
        serve(std::move(s));
        std::lock_guard done(lock);
        --serving;
        idle_cv.notify_all();
      });
    }
  }
};

HttpsServer::HttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.handler = std::move(handler);
  const auto [cert, key] = make_certificate();
  m.tls.use_certificate_chain(asio::buffer(cert));
  m.tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // mkdtemp fills in the X's in place, giving this server a folder of its own.
  std::string pattern = (std::filesystem::temp_directory_path() / "dravik-https-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test server folder");
  m.folder = pattern;
  m.ca_path = m.folder + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client is told its path.
  std::ofstream(m.ca_path, std::ios::binary) << cert;
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  const tcp::endpoint here(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(here.protocol());
  m.acceptor.bind(here);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  // Started last, because the thread uses the handler, TLS context and acceptor prepared above.
  m.accepter = std::thread([&m] { m.accept_loop(); });
}

// The order matters: `ending` is set before the wake-ups, and the accepter is joined first so that
// `connections` can no longer grow while it is walked. A thread blocked on reading from a client
// is not woken, so clients should be finished or closed by then.
HttpsServer::~HttpsServer() {
  Impl& m = *impl_;
  {
    std::lock_guard hold(m.lock);
    m.ending = true;
  }
  m.ending_cv.notify_all();
  {
    // Wakes the blocked accept.
    asio::error_code ec;
    tcp::socket poke(m.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port), ec);
  }
  m.accepter.join();
  for (std::thread& t : m.connections) t.join();
  std::error_code ec;
  std::filesystem::remove_all(m.folder, ec);
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpsServer::ca_file() const { return impl_->ca_path; }

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard hold(impl_->lock);
  return impl_->seen;
}

std::size_t HttpsServer::count() const {
  std::lock_guard hold(impl_->lock);
  return impl_->seen.size();
}

// Waits until the accepted connections are done, so the number is settled. Do not call it while a
// hanging or stalled answer is held: that one ends with the destructor.
std::size_t HttpsServer::body_bytes_sent() const {
  std::unique_lock hold(impl_->lock);
  impl_->idle_cv.wait(hold, [this] { return impl_->serving == 0; });
  return impl_->body_sent;
}

}  // namespace platform_net::testing
