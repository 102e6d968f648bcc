/*
 * Opens a non-blocking TCP connection to a host, can put TLS on it, and moves bytes with every
 * wait bounded by a deadline. Dialling resolves the name and tries its addresses in turn; the
 * resulting stream carries plain text until startTls wraps the same socket, after which reads and
 * writes pass through OpenSSL. Encrypted bytes cross two memory BIOs: flushTls empties out_ into
 * the socket and fillTls feeds in_ from it. A negative fd_ means closed and a null ssl_ means
 * plain text, and the methods choose their path by these two. Failures come back as NetError
 * values.
 */
#include "tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mail {
namespace {

using Clock = TlsStream::Clock;
using Kind = NetError::Kind;

// Above this a trusted-roots file is not a bundle of certificates but a mistake.
constexpr std::size_t kMaxCaFileBytes = 16 << 20;

// Milliseconds left, as poll wants them. A deadline already past gives 0, which makes poll look
// once without blocking; a negative number would make it wait for ever. The cap of 1 << 30 ms
// (about 12 days) keeps the cast to int in range.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Drains this thread's OpenSSL error queue, oldest entry first, so a second call in a row gives
// "no detail". Callers clear the queue before the operation they report on, or old entries would
// show up in its message.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

// Gives the whole content or nothing: only reaching the end of the file sets the result, so a read
// error or an oversized file never yields a truncated text. An empty regular file gives an empty
// string, not nullopt.
std::optional<std::string> readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[8192];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // Checked before the append, so the buffer never grows past the limit; a file of exactly 16
      // MiB still passes.
      if (r < 0 || data.size() + static_cast<std::size_t>(r) > kMaxCaFileBytes) break;
      if (r == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(r));
    }
  }
  ::close(fd);
  return out;
}

// Addresses of a name, waiting at most until the deadline. getaddrinfo has no time-out of its
// own and the resolver's retries can outlast ours, so the look-up runs asynchronously
// (getaddrinfo_a); one that cannot be cancelled in time is left to finish on its own and its
// request block is deliberately leaked, since the resolver thread still writes into it.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  // Holds pointers into host, service and hints, so the struct must stay at one address until the
  // resolver is done with it. That is why it lives on the heap.
  gaicb cb{};
};

// On success the caller owns the list and must release it with freeaddrinfo.
NetResult<addrinfo*> resolve(std::string_view host, int port, Clock::time_point deadline) {
  const std::string service = std::to_string(port);
  const std::string name(host);
  // An address literal is only parsed, with no resolver traffic, so this path needs no deadline.
  if (isIpLiteral(host)) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return NetError{Kind::kConnect, std::string("bad address: ") + gai_strerror(rc)};
    return res;
  }
  auto* lk = new Lookup{name, service, {}, {}};
  // Without a socket type the list would repeat each address once per type, which would also
  // distort the shares of time that dial hands out.
  lk->hints.ai_socktype = SOCK_STREAM;
  lk->hints.ai_flags = AI_NUMERICSERV;
  // Set only now that the strings have reached their final place; a short string keeps its
  // characters inside the object itself.
  lk->cb.ar_name = lk->host.c_str();
  lk->cb.ar_service = lk->service.c_str();
  lk->cb.ar_request = &lk->hints;
  gaicb* list[1] = {&lk->cb};
  int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    delete lk;
    return NetError{Kind::kConnect, std::string("name look-up failed: ") + gai_strerror(rc)};
  }
  for (;;) {
    // gai_suspend may return early, on a signal for example, so the state is asked for again on
    // each round and the return value of the wait is not needed.
    rc = ::gai_error(&lk->cb);
    if (rc != EAI_INPROGRESS) break;
    const int ms = remainingMs(deadline);
    if (ms == 0) {
      if (::gai_cancel(&lk->cb) == EAI_CANCELED) delete lk;
      return NetError{Kind::kConnect, "name look-up timed out"};
    }
    // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::gai_suspend(list, 1, &ts);
  }
  // The result list is allocated apart from the request block, so it outlives the delete.
  addrinfo* res = lk->cb.ar_result;
  delete lk;
  if (rc != 0) return NetError{Kind::kConnect, std::string("name not found: ") + gai_strerror(rc)};
  return res;
}

// The caller owns the store. Text without a readable certificate gives an empty store, against
// which no server can verify.
X509_STORE* storeFromPem(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio) {
    // Ends at the first read that gives no certificate, be it the end of the text or a block that
    // does not parse. The store takes its own reference to each certificate, so ours is released
    // at once.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();  // the read that ends the loop always leaves an error behind
  // Every certificate of the file is an anchor of trust, an intermediate one too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

const char* netErrorKindName(NetError::Kind kind) {
  switch (kind) {
    case Kind::kConnect:
      return "connect";
    case Kind::kCertificate:
      return "certificate";
    case Kind::kBroken:
      return "broken";
  }
  return "?";
}

bool isIpLiteral(std::string_view host) {
  const std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

TlsSettings tlsSettingsFor(std::string_view host, const std::string& trustFile) {
  TlsSettings s;
  s.serverName = std::string(host);
  if (!trustFile.empty()) s.trustedPem = readSmallFile(trustFile.c_str());
  return s;
}

// Takes over the descriptor; close(), which the destructor calls, releases it.
TlsStream::TlsStream(int fd, const Options& options) : fd_(fd), ioTimeout_(options.ioTimeout) {}

TlsStream::~TlsStream() { close(); }

NetResult<std::unique_ptr<TlsStream>> TlsStream::dial(std::string_view host, int port,
                                                      const Options& options) {
  if (host.empty()) return NetError{Kind::kConnect, "no host to connect to"};
  if (port < 1 || port > 65535) {
    return NetError{Kind::kConnect, "port " + std::to_string(port) + " is out of range"};
  }
  // One deadline for the look-up and all connection attempts together.
  const auto deadline = Clock::now() + options.dialTimeout;
  auto addrs = resolve(host, port, deadline);
  if (!addrs) return std::move(addrs).error();
  int count = 0;
  for (addrinfo* ai = *addrs; ai; ai = ai->ai_next) ++count;

  std::string lastError = "no address";
  int fd = -1;
  int index = 0;
  for (addrinfo* ai = *addrs; ai && fd < 0; ai = ai->ai_next, ++index) {
    // Each remaining address gets an equal share of the time left, so one address that
    // swallows packets cannot use up the whole dial.
    const auto now = Clock::now();
    if (now >= deadline) {
      lastError = "timed out";
      break;
    }
    // With 30 s left and three addresses the first gets 10 s. If it is refused after 1 s, the
    // second gets half of the remaining 29 s. The divisor is at least 1, because index stays below
    // count inside the loop.
    const auto attemptEnd = now + (deadline - now) / (count - index);
    const int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; rc is 0
    // here if it succeeded at once.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      do {
        // The time left is worked out anew after each signal, so interruptions do not lengthen the
        // attempt.
        rc = ::poll(&p, 1, remainingMs(attemptEnd));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        lastError = "timed out";
        rc = -1;
      } else if (rc > 0) {
        // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        if (err != 0) lastError = std::strerror(err);
      } else {
        lastError = std::strerror(errno);
      }
    } else if (rc != 0) {
      lastError = std::strerror(errno);
    }
    if (rc == 0) {
      fd = s;
    } else {
      ::close(s);
    }
  }
  ::freeaddrinfo(*addrs);
  // When several addresses fail, only the error of the last one tried is reported.
  if (fd < 0) {
    return NetError{Kind::kConnect, "could not connect to " + std::string(host) + " port " +
                                        std::to_string(port) + ": " + lastError};
  }
  // Commands are short and each waits for its answer; do not let Nagle delay them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TlsStream>(new TlsStream(fd, options));
}

NetResult<std::unique_ptr<TlsStream>> TlsStream::dialTls(std::string_view host, int port,
                                                         const TlsSettings& tls,
                                                         const Options& options) {
  // The handshake belongs to the dial: a server that accepts and then says nothing must not
  // hold the dial for the longer I/O time-out.
  const Clock::time_point giveUp = Clock::now() + options.dialTimeout;
  // dial counts its own time-out, while giveUp was fixed before it began. If dialling took 12 of
  // 30 s, the handshake has the remaining 18 s, or less when the I/O time-out is shorter.
  auto s = dial(host, port, options);
  if (!s) return s;
  (*s)->setDeadline(giveUp);
  auto up = (*s)->startTls(tls);
  // Returning here destroys the stream, so a connection whose handshake failed never reaches the
  // caller.
  if (!up) return std::move(up).error();
  (*s)->setDeadline(std::nullopt);
  return s;
}

// Only builds the value and leaves the stream open, unlike refuse in startTls.
NetError TlsStream::fail(NetError::Kind kind, std::string detail) {
  return NetError{kind, std::move(detail)};
}

bool TlsStream::pastDeadline() const { return deadline_ && Clock::now() >= *deadline_; }

// The earlier of the I/O time-out and the overall deadline: with a time-out of 10 s and 4 s left
// overall, the operation gets 4 s.
TlsStream::Clock::time_point TlsStream::ioDeadline() const {
  auto d = Clock::now() + ioTimeout_;
  if (deadline_ && *deadline_ < d) d = *deadline_;
  return d;
}

NetStatus TlsStream::waitFor(short events, Clock::time_point deadline, const char* what) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, remainingMs(deadline));
    // poll also returns above 0 for an error or hang-up on the socket; the recv or send that the
    // caller then repeats brings out the actual cause.
    if (rc > 0) return {};
    if (rc == 0) return fail(Kind::kBroken, std::string("timed out waiting to ") + what);
    if (errno != EINTR) return fail(Kind::kBroken, std::strerror(errno));
  }
}

// Reads first and waits only when nothing is there. Success means at least one byte, possibly
// fewer than n; the peer's close is an error, not a count of 0. n must not be 0, since recv would
// then return 0 and look like a close.
NetResult<std::size_t> TlsStream::rawRead(char* buf, std::size_t n, Clock::time_point deadline) {
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) return fail(Kind::kBroken, "the peer closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Kind::kBroken, std::string("read failed: ") + std::strerror(errno));
    }
    auto w = waitFor(POLLIN, deadline, "read");
    if (!w) return std::move(w).error();
  }
}

// send may take only part of the data, so the view shrinks until it is empty. On failure an
// unknown part may already have gone out.
NetStatus TlsStream::rawWrite(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away must give an error value, not SIGPIPE.
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Kind::kBroken, std::string("write failed: ") + std::strerror(errno));
    }
    auto w = waitFor(POLLOUT, deadline, "write");
    if (!w) return w;
  }
  return {};
}

// OpenSSL works on memory buffers (in_, out_) and this class moves bytes between them and the
// socket, so every wait is a poll with our time-out and no write can raise SIGPIPE.
NetStatus TlsStream::flushTls(Clock::time_point deadline) {
  char* data = nullptr;
  // data points into the BIO's own memory, so the reset has to come after the write. The bytes are
  // dropped even if the write failed, after which the peer would miss part of the TLS stream.
  const long pending = BIO_get_mem_data(out_, &data);
  if (pending <= 0) return {};
  auto w = rawWrite(std::string_view(data, static_cast<std::size_t>(pending)), deadline);
  (void)BIO_reset(out_);
  return w;
}

// One socket read, which may bring less than a whole TLS record; callers therefore retry their
// OpenSSL call in a loop and come back for more.
NetStatus TlsStream::fillTls(Clock::time_point deadline) {
  char buf[16384];
  auto r = rawRead(buf, sizeof buf, deadline);
  if (!r) return std::move(r).error();
  BIO_write(in_, buf, static_cast<int>(*r));
  return {};
}

// Turns the plain connection into a TLS one, or closes it. Only the first two checks return
// without closing; every later failure goes through refuse, so no caller can carry on in plain
// text after a failed upgrade.
NetStatus TlsStream::startTls(const TlsSettings& tls) {
  if (fd_ < 0) return fail(Kind::kConnect, "connection is closed");
  if (ssl_) return fail(Kind::kConnect, "TLS is already on");
  // close() clears the OpenSSL error queue. The detail is built as an argument, before this body
  // runs, so sslErrors() still finds its entries.
  auto refuse = [this](Kind kind, std::string detail) {
    close();
    return NetError{kind, std::move(detail)};
  };
  if (tls.serverName.empty()) return refuse(Kind::kConnect, "no server name to verify");

  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return refuse(Kind::kConnect, "TLS set-up failed: " + sslErrors());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Makes the handshake itself fail when the chain or the name set below does not verify.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Given certificates replace the system's roots; they are not added to them.
  if (tls.trustedPem) {
    X509_STORE* store = storeFromPem(*tls.trustedPem);
    if (!store) return refuse(Kind::kConnect, "TLS set-up failed: " + sslErrors());
    // The context now owns the store and frees it with itself.
    SSL_CTX_set_cert_store(ctx_, store);
  } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return refuse(Kind::kConnect, "could not load the system's trusted roots: " + sslErrors());
  }

  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // Until SSL_set_bio the two BIOs have no owner and close() does not free them, so they are
  // released here by hand.
  if (!ssl_ || !in_ || !out_) {
    if (in_) BIO_free(in_);
    if (out_) BIO_free(out_);
    in_ = out_ = nullptr;
    return refuse(Kind::kConnect, "TLS set-up failed: " + sslErrors());
  }
  BIO_set_mem_eof_return(in_, -1);  // an empty buffer means "wait", not "end of stream"
  SSL_set_bio(ssl_, in_, out_);     // ssl_ owns both now
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // "*.example.org" in a certificate may still match, but a wildcard within a label, such as
  // "w*.example.org", may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIpLiteral(tls.serverName)) {
    // RFC 6066 §3: SNI carries host names only, never address literals.
    X509_VERIFY_PARAM_set1_ip_asc(param, tls.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, tls.serverName.c_str());
    X509_VERIFY_PARAM_set1_host(param, tls.serverName.c_str(), 0);
  }
  SSL_set_connect_state(ssl_);

  // Fixed once for the whole handshake, so a server that sends a little at a time cannot renew it.
  const auto deadline = ioDeadline();
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    // Flushed before the result is looked at: when OpenSSL wants to read, the peer may still be
    // waiting for our message in out_, and after a failure out_ may hold the alert that tells the
    // peer why.
    auto f = flushTls(deadline);
    if (!f) return refuse(Kind::kConnect, "TLS handshake: " + f.error().detail);
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      auto in = fillTls(deadline);
      if (!in) return refuse(Kind::kConnect, "TLS handshake: " + in.error().detail);
      continue;
    }
    // Separates a certificate that did not verify from other handshake failures, so the caller
    // gets a kind of its own for it.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return refuse(Kind::kCertificate, std::string("certificate did not verify: ") +
                                            X509_verify_cert_error_string(verify));
    }
    return refuse(Kind::kConnect, "TLS handshake failed: " + sslErrors());
  }
  // X509_V_OK is also the result when the peer presented no certificate at all, hence the second
  // test.
  if (SSL_get_verify_result(ssl_) != X509_V_OK || !SSL_get0_peer_certificate(ssl_)) {
    return refuse(Kind::kCertificate, "the server showed no certificate that verified");
  }
  return {};
}

// Gives between 1 and n decrypted or plain bytes. The end of the stream comes as kBroken.
NetResult<std::size_t> TlsStream::read(char* buf, std::size_t n) {
  if (fd_ < 0) return fail(Kind::kBroken, "the connection is closed");
  if (n == 0) return fail(Kind::kBroken, "empty read buffer");
  // Waiting is not the only way to spend time: a peer that always has more ready never makes
  // a read wait, so the deadline is checked before every read.
  if (pastDeadline()) return fail(Kind::kBroken, "timed out waiting to read");
  const auto deadline = ioDeadline();
  if (!ssl_) return rawRead(buf, n, deadline);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    auto f = flushTls(deadline);  // TLS 1.3 may answer post-handshake messages
    if (!f) return std::move(f).error();
    if (r == 1) return got;
    const int e = SSL_get_error(ssl_, r);
    // No complete record yet: fetch more bytes and try again under the same deadline.
    if (e == SSL_ERROR_WANT_READ) {
      auto in = fillTls(deadline);
      if (!in) return std::move(in).error();
      continue;
    }
    // The peer's close_notify gets the same words as a closed socket in rawRead, so callers cannot
    // tell the two apart.
    if (e == SSL_ERROR_ZERO_RETURN) return fail(Kind::kBroken, "the peer closed the connection");
    return fail(Kind::kBroken, "TLS read failed: " + sslErrors());
  }
}

// Success means that the system took all the bytes for sending, not that the peer received them.
NetStatus TlsStream::write(std::string_view data) {
  if (fd_ < 0) return fail(Kind::kBroken, "the connection is closed");
  if (pastDeadline()) return fail(Kind::kBroken, "timed out waiting to write");
  const auto deadline = ioDeadline();
  if (!ssl_) return rawWrite(data, deadline);
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t done = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &done);
    auto f = flushTls(deadline);
    if (!f) return f;
    if (r == 1) {
      data.remove_prefix(done);
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    // A write may first need input from the peer. data is unchanged here, so the call is repeated
    // with the same pointer and length, as OpenSSL requires of a retried write.
    if (e == SSL_ERROR_WANT_READ) {
      auto in = fillTls(deadline);
      if (!in) return in;
      continue;
    }
    return fail(Kind::kBroken, "TLS write failed: " + sslErrors());
  }
  return {};
}

// May be called repeatedly, since each handle is reset once released. The TLS farewell has to
// precede SSL_free, and the socket goes last because the farewell still needs it.
void TlsStream::close() {
  if (ssl_) {
    // A courtesy close_notify: one attempt, no waiting, since the peer may be gone already.
    if (fd_ >= 0 && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      // Only places the close_notify in out_; the send below carries it to the socket.
      SSL_shutdown(ssl_);
      char* data = nullptr;
      const long pending = BIO_get_mem_data(out_, &data);
      if (pending > 0) (void)::send(fd_, data, static_cast<std::size_t>(pending), MSG_NOSIGNAL);
    }
    // Frees both BIOs too, so in_ and out_ are merely cleared.
    SSL_free(ssl_);
    ssl_ = nullptr;
    in_ = out_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The queue belongs to the thread, not to this stream; leftovers could be mistaken for errors of
  // another connection.
  ERR_clear_error();
}

}  // namespace mail
