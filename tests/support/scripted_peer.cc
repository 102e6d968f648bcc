/*
 * Plays the server side of one conversation from a script, on a thread of its own, and notes where
 * the client departs from it. The constructor binds and listens before it starts the thread, so a
 * client may connect as soon as the object exists. The thread accepts one connection and works
 * through the script line by line, sending, comparing or switching to TLS. Received lines,
 * deviations and the server name are shared with the test's thread under one mutex. finish() joins
 * the thread before it hands back the deviations.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>

namespace mail {
namespace {

// The wait for one expected line, also used for the silence after the script; "! wait" doubles it
// to ten seconds.
constexpr int kReadTimeoutMs = 5000;

// One accepted connection, plain or TLS, with line reading.
class PeerConn {
 public:
  // Takes over the descriptor, which the destructor closes.
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs the handshake on the descriptor in use, so it serves both implicit TLS and a switch in
  // the middle of a conversation. On failure error holds OpenSSL's text; a client that names no
  // server leaves serverName empty.
  bool startTls(const TestIdentity& id, int maxVersion, std::string& serverName,
                std::string& error) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (maxVersion) {
      // An old server: allow what the system's policy would forbid.
      SSL_CTX_set_security_level(ctx_, 0);
      // The lower bound has to drop as well: with a system minimum of TLS 1.2 and a maximum of 1.1
      // no version would be left.
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    BIO* cb = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key by now.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error = buf;
      return false;
    }
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    serverName = sni ? sni : "";
    return true;
  }

  bool send(const std::string& data) {
    // On a blocking socket SSL_write returns only after the whole buffer went out, so it needs no
    // loop; a plain send may take just a part.
    if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }

  // A line without its CRLF; nullopt at the end of the connection or after timeoutMs.
  std::optional<std::string> line(int timeoutMs) {
    // One read may bring several lines or half of one, so whole lines are taken from the buffer
    // before the socket is asked again.
    for (;;) {
      const std::size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return l;
      }
      // A remainder without CRLF is returned as a line, so that what a client sent before it
      // stopped is still recorded; the next call then finds the buffer empty.
      if (!fill(timeoutMs)) {
        if (buf_.empty()) return std::nullopt;
        std::string rest = std::move(buf_);
        buf_.clear();
        return rest;
      }
    }
  }

  bool hasBuffered() const { return !buf_.empty(); }
  // Only shuts the connection down, which lets the client see its end; the descriptor is left to
  // the destructor.
  void close() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool fill(int timeoutMs) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
    // would run into the timeout.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    char tmp[4096];
    const int r =
        ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(r));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace

// Works left to right in one pass, so an escaped backslash cannot start another escape. A single
// backslash at the very end stays.
std::string scriptUnescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'x' && i + 2 < s.size()) {
      // For "\x0dZ", i stands on the x: the two characters after it, "0d", give byte 13, and i
      // moves on to the d so that the loop continues with Z. Both must be hex digits, since stoi
      // throws when it finds none.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (e == '\\' || e == '"') {
      out += e;
    } else {
      out += '\\';  // not an escape: "\Seen" stays as it is
      out += e;
    }
  }
  return out;
}

ScriptedPeer::ScriptedPeer(std::string script) : ScriptedPeer(std::move(script), Options()) {}

ScriptedPeer::ScriptedPeer(std::string script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {
  // Holds for the whole process. SSL_write offers no counterpart to MSG_NOSIGNAL, so a client that
  // has left would otherwise end the test with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.ipv6) {
    // The port in the address stays 0, so the kernel picks a free one and getsockname reads it
    // back. port_ is set only if all three calls succeed.
    listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listenFd_, 4) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin6_port);
    }
  } else {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listenFd_, 4) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // No thread is started here; finished_ makes finish() return the deviation at once.
  if (port_ == 0) {
    deviation("could not listen");
    finished_ = true;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread uses the members and the listening socket, so it must be joined before either goes
  // away.
  finish();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedPeer::deviation(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!deviations_.empty()) deviations_ += '\n';
  deviations_ += what;
}

std::string ScriptedPeer::finish() {
  if (!finished_) {
    // The flag is looked at only while no client has been accepted; a conversation under way is
    // waited for, not cut short.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    finished_ = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return deviations_;
}

std::vector<std::string> ScriptedPeer::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::string ScriptedPeer::serverName() {
  std::lock_guard<std::mutex> lock(mu_);
  return serverName_;
}

void ScriptedPeer::serve() {
  // Accept one connection; give up when finish() is called before any client came.
  int fd = -1;
  // Steps of 5 ms add up to 20 seconds at most and let stop_ be noticed quickly. A waiting client
  // is looked for before stop_, so one that connected just before finish() is still served.
  for (int waited = 0; fd < 0 && waited < 20000; waited += 5) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    } else if (stop_) {
      return;
    }
  }
  if (fd < 0) {
    deviation("no client connected");
    return;
  }
  // Lines go out one write at a time; Nagle's algorithm would hold each for the client's ACK.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  PeerConn conn(fd);
  std::string sni, error;
  if (options_.implicitTls) {
    if (!options_.identity) {
      deviation("implicit TLS needs a server identity in the options");
      return;
    }
    if (!conn.startTls(*options_.identity, options_.maxTlsVersion, sni, error)) {
      deviation("TLS handshake failed: " + error);
      return;
    }
    // Held only to the end of this block; recording a line later takes the same mutex, which is
    // not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    serverName_ = sni;
  }

  auto record = [this](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(l);
  };
  std::istringstream lines(script_);
  std::string step;
  bool loggedOut = false;
  while (std::getline(lines, step)) {
    while (!step.empty() && (step[0] == ' ' || step[0] == '\t')) step.erase(0, 1);
    if (step.empty()) continue;
    // "S: * OK" splits into "S:" and "* OK"; the character between them is skipped. A bare "C:"
    // expects an empty line.
    const std::string op = step.substr(0, 2);
    const std::string arg = step.size() > 3 ? step.substr(3) : "";
    if (op == "S:" || op == "S~") {
      if (!conn.send(scriptUnescape(arg) + (op == "S:" ? "\r\n" : ""))) {
        // A client may leave once it has said LOGOUT, without waiting for the answer.
        if (loggedOut) return;
        deviation("could not send: " + arg);
        return;
      }
    } else if (op == "C:" || op == "C~") {
      auto got = conn.line(kReadTimeoutMs);
      if (!got) {
        deviation("expected " + op + " " + arg + ", but the client sent nothing more");
        return;
      }
      record(*got);
      // Seven characters are compared and more than seven required, so a tag must come first: "a3
      // LOGOUT" matches from position 2. It is set anew for each line the client sends.
      loggedOut = got->size() > 7 && got->compare(got->size() - 7, 7, " LOGOUT") == 0;
      const std::string want = scriptUnescape(arg);
      const bool matches = op == "C:" ? *got == want : got->rfind(want, 0) == 0;
      if (!matches) {
        deviation("expected " + op + " " + arg + "\n     got C: " + *got);
        // Ends the connection so that the client does not sit waiting for an answer that the
        // script will not give.
        conn.close();
        return;
      }
    } else if (step == "! starttls") {
      if (!options_.identity) {
        deviation("! starttls needs a server identity in the options");
        return;
      }
      // Checked before the handshake because such plain text would otherwise be taken for the
      // first lines sent under TLS.
      if (conn.hasBuffered()) deviation("the client sent data before the TLS handshake");
      if (!conn.startTls(*options_.identity, options_.maxTlsVersion, sni, error)) {
        deviation("TLS handshake failed: " + error);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      serverName_ = sni;
    } else if (step.rfind("! sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(8))));
    } else if (step == "! wait") {
      while (auto got = conn.line(kReadTimeoutMs * 2)) record(*got);
    } else if (step == "! close") {
      conn.close();
      return;
    } else {
      deviation("bad script line: " + step);
      return;
    }
  }
  // The script is done: anything more the client says was not expected.
  while (auto got = conn.line(kReadTimeoutMs)) {
    record(*got);
    deviation("unexpected C: " + *got);
  }
}

}  // namespace mail
