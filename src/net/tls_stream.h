// A TCP connection with TLS from the first byte or after an upgrade (STARTTLS), for the IMAP
// and SMTP clients; dialling and every read and write give up after a time-out. A TlsStream
// owns its socket and TLS state; destroying it closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

// OpenSSL's types, declared as <openssl/types.h> does.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace mail {

struct NetError {
  enum class Kind {
    kConnect,      // could not connect: refused, timed out, name not found, TLS handshake failed
    kCertificate,  // the peer's certificate did not verify for the server name
    kBroken,       // an established connection was closed, failed or timed out
  };
  Kind kind = Kind::kBroken;
  std::string detail;  // for diagnostics and tests; never holds data that was sent
};

template <class T>
using NetResult = Expected<T, NetError>;
using NetStatus = Expected<void, NetError>;

const char* netErrorKindName(NetError::Kind kind);  // "connect", "certificate", "broken"

struct TlsSettings {
  // The name the certificate must be valid for: a host name (also sent as SNI) or an IPv4 or
  // IPv6 address literal without brackets (checked against the certificate's IP addresses).
  std::string serverName;
  // PEM text whose certificates are exactly the trusted roots; none: the system's roots.
  std::optional<std::string> trustedPem;
};

// The settings for connecting to `host`, TLS 1.2 at least. trustFile (the run's test CA, empty
// otherwise) is read now, at every call: when it names a readable file, the certificates in that
// file are the only trusted roots (a file without any trusts nothing); an unreadable file is
// ignored and the system's roots are used.
TlsSettings tlsSettingsFor(std::string_view host, const std::string& trustFile);

class TlsStream {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds dialTimeout{30000};  // the whole dial, all addresses together
    std::chrono::milliseconds ioTimeout{60000};    // each read, write and STARTTLS handshake
  };

  // A plain TCP connection to host (a name, an IPv4 address or an IPv6 address without
  // brackets) and port. Every address the name resolves to is tried in turn.
  static NetResult<std::unique_ptr<TlsStream>> dial(std::string_view host, int port,
                                                    const Options& options);
  // dial, then the TLS handshake at once (implicit TLS), both within the dial time-out.
  static NetResult<std::unique_ptr<TlsStream>> dialTls(std::string_view host, int port,
                                                       const TlsSettings& tls,
                                                       const Options& options);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The TLS handshake on a plain connection. The caller must have read everything the peer
  // sent in plain text, or the peer could smuggle it in as if it came encrypted. A failure
  // leaves the stream closed.
  NetStatus startTls(const TlsSettings& tls);

  // At least one byte, at most n. The end of the connection is an error (kBroken), never a
  // zero-length read.
  NetResult<std::size_t> read(char* buf, std::size_t n);
  NetStatus write(std::string_view data);

  // Each later read or write fails when it waits longer than this.
  void setIoTimeout(std::chrono::milliseconds timeout) { ioTimeout_ = timeout; }
  // A point in time after which every read or write fails, whatever the I/O time-out and
  // whether or not data is waiting; none clears it. Lets a client bound a whole command or
  // conversation.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  bool encrypted() const { return ssl_ != nullptr; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

 private:
  explicit TlsStream(int fd, const Options& options);
  Clock::time_point ioDeadline() const;
  bool pastDeadline() const;
  NetStatus waitFor(short events, Clock::time_point deadline, const char* what);
  NetStatus flushTls(Clock::time_point deadline);
  NetStatus fillTls(Clock::time_point deadline);
  NetResult<std::size_t> rawRead(char* buf, std::size_t n, Clock::time_point deadline);
  NetStatus rawWrite(std::string_view data, Clock::time_point deadline);
  NetError fail(NetError::Kind kind, std::string detail);

  int fd_ = -1;
  std::chrono::milliseconds ioTimeout_;
  std::optional<Clock::time_point> deadline_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the socket, waiting for OpenSSL
  BIO* out_ = nullptr;  // bytes from OpenSSL, waiting for the socket
};

// Whether text is an IPv4 or IPv6 address literal (without brackets).
bool isIpLiteral(std::string_view host);

}  // namespace mail
