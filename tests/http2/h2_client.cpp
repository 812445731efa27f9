/*
 * Opens a TLS connection to the loopback address and runs an nghttp2 client session over it, on
 * the caller's thread and only inside the calls a test makes. submit() puts a request into the
 * session's queue and into streams_; sendPending() turns the queue into bytes, pulling request
 * bodies through readBody(), and step() feeds received bytes back, so that the callbacks fill in
 * the stream's response. Entries stay in streams_ after their stream closes, so responses can be
 * read later. Once a failed read or write sets ended_, step() does no more I/O.
 */
#include "tests/http2/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varnel::http::test {

namespace {

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error(what); }

// nghttp2 copies the fields when a request is submitted.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// user is the this pointer given to nghttp2_session_client_new2, so the client must keep its
// address while the session lives.
H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

}  // namespace

std::string H2Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

bool H2Response::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& f) { return f.first == name; });
}

std::string authority(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

H2Client::H2Client(unsigned short port, const H2ClientOptions& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failWith(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1) {
    failWith("load CA");
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  // Makes the handshake also check that the certificate names this IP address; it has to be set
  // before SSL_connect.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  std::string wire;
  // ALPN wants each name behind one length byte: the default list becomes 2 "h2" 8 "http/1.1", 12
  // bytes in all.
  for (const auto& p : options.alpn) wire += static_cast<char>(p.size()) + p;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) failWith("TLS handshake failed");
  // If no protocol is agreed, chosen stays null with length 0, which compares as an empty name and
  // fails as well.
  const unsigned char* chosen = nullptr;
  unsigned chosen_len = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &chosen_len);
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_len) != "h2") {
    failWith("ALPN did not select h2");
  }

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
        auto it = self(user).streams_.find(frame->hd.stream_id);
        if (it == self(user).streams_.end()) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        H2Response& r = it->second.response;
        // With 103 and then 200, interim holds 103 and status is 200. Other fields, trailers
        // included, go to headers in order of arrival.
        if (n == ":status") {
          int status = std::stoi(v);
          if (status < 200) {
            r.interim.push_back(status);
          } else {
            r.status = status;
          }
        } else {
          r.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
      });
  // nghttp2 gives window back to the server as data is received here, so a test that stops calling
  // step() holds the server to the window it has left.
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
             std::size_t len, void* user) {
        auto it = self(user).streams_.find(id);
        if (it != self(user).streams_.end()) {
          it->second.response.body.append(reinterpret_cast<const char*>(data), len);
        }
        return 0;
      });
  // Runs for a reset as well as for a normal end. If the connection drops first, closed stays
  // false.
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        auto it = self(user).streams_.find(id);
        if (it != self(user).streams_.end()) {
          it->second.response.closed = true;
          it->second.response.error_code = error_code;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) self(user).goaway_ = frame->goaway.last_stream_id;
        return 0;
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Room to send header blocks far beyond the server's limit.
  nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers single streams only; stream 0 here means the connection, whose window
  // starts at 65535. The default of 16 MiB raises it, while 65535 leaves it alone.
  if (options.window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(options.window));
  }
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::submit(const H2Request& request) {
  std::vector<nghttp2_nv> nva = {field(":method", request.method), field(":scheme", "https"),
                                 field(":path", request.path)};
  // The constructor does not keep the port, so it is read back from the socket. :authority is
  // added before the request's own fields because HTTP/2 requires pseudo-header fields first.
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  const std::string host = authority(ntohs(peer.sin_port));
  nva.push_back(field(":authority", host));
  for (const auto& [name, value] : request.headers) nva.push_back(field(name, value));

  const bool has_body = request.body.has_value() || static_cast<bool>(request.generate);
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source*,
                              void* user) { return self(user).readBody(id, buf, len, flags); };
  // Without a provider the HEADERS frame itself ends the stream. The call only queues, so
  // readBody() cannot run before the entry in streams_ exists.
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 has_body ? &provider : nullptr, nullptr);
  if (id < 0) failWith(std::string("submit: ") + nghttp2_strerror(id));
  Stream& s = streams_[id];
  if (request.body) s.body = *request.body;
  s.generate = request.generate;
  s.trailers = request.trailers;
  return id;
}

// nghttp2 calls this during sendPending() when flow control leaves room. A generator takes
// precedence over a fixed body. A body of 4 bytes takes two calls: the first returns 4, the second
// returns 0 with the EOF flag.
ssize_t H2Client::readBody(std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags) {
  Stream& s = streams_.at(id);
  std::size_t n = 0;
  if (s.generate) {
    auto got = s.generate(std::span(reinterpret_cast<char*>(buf), len));
    if (!got) return NGHTTP2_ERR_DEFERRED;
    n = *got;
  } else {
    n = std::min(len, s.body.size() - s.body_pos);
    std::memcpy(buf, s.body.data() + s.body_pos, n);
    s.body_pos += n;
  }
  s.sent += n;
  if (n > 0) return static_cast<ssize_t>(n);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  // NO_END_STREAM keeps the last DATA frame from ending the stream, so that the trailers can end
  // it.
  if (!s.trailers.empty()) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : s.trailers) nva.push_back(field(name, value));
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_submit_trailer(session_, id, nva.data(), nva.size());
  }
  return 0;
}

void H2Client::writeAll(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    int n = SSL_write(ssl_, data, static_cast<int>(len));
    if (n <= 0) {
      ERR_clear_error();
      ended_ = true;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

void H2Client::sendPending() {
  for (;;) {
    // data belongs to the session and holds only until the next mem_send call, so each piece is
    // written before another is requested. Zero means the queue is empty or flow control blocks
    // the rest.
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) failWith(std::string("send: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0 || ended_) return;
    writeAll(data, static_cast<std::size_t>(n));
  }
}

void H2Client::sendRaw(std::string_view bytes) {
  // Queued frames go first to keep the order on the wire. The session never learns of the raw
  // bytes and keeps no state for a stream they open.
  sendPending();
  writeAll(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void H2Client::resume(std::int32_t id) { nghttp2_session_resume_data(session_, id); }

bool H2Client::readable(std::chrono::milliseconds wait) {
  // Bytes already decrypted inside OpenSSL no longer show on the socket, so poll alone would miss
  // them.
  if (SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool H2Client::step(std::chrono::milliseconds wait) {
  if (ended_) return false;
  sendPending();
  // A quiet wait returns true; false is kept for an ended connection, which stops runUntil().
  if (ended_ || !readable(wait)) return !ended_;
  std::uint8_t buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    ERR_clear_error();
    ended_ = true;
    return false;
  }
  // The callbacks run inside this call. Replies it queues, such as window updates, leave with the
  // next sendPending().
  ssize_t used = nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n));
  if (used < 0) failWith(std::string("receive: ") + nghttp2_strerror(static_cast<int>(used)));
  return true;
}

// pred is tested before any I/O, so nothing is sent if it already holds. The deadline is checked
// between rounds: an idle limit of 300 ms takes about 15 rounds of 20 ms. The last pred() call
// catches what the final round changed.
bool H2Client::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    if (!step(std::chrono::milliseconds(20))) break;
  }
  return pred();
}

bool H2Client::runUntilClosed(std::chrono::milliseconds limit) {
  return runUntil(
      [this] {
        return std::all_of(streams_.begin(), streams_.end(),
                           [](const auto& s) { return s.second.response.closed; });
      },
      limit);
}

// A reset stream counts as closed too, so the result may carry an error_code and status 0.
H2Response H2Client::fetch(const H2Request& request) {
  const std::int32_t id = submit(request);
  if (!runUntil([&] { return response(id).closed; }, std::chrono::seconds(30))) {
    failWith("no complete response on stream " + std::to_string(id));
  }
  return response(id);
}

}  // namespace varnel::http::test
