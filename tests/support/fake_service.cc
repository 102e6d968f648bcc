/*
 * Gives tests a running fake over loopback HTTP: a shared copy claimed through a file lock when
 * one is free, otherwise a python3 child that reports its port in a file. The reset that claims a
 * copy and the later control calls use the same blocking client, which opens one connection per
 * exchange and reads to the end of the stream. The object holds either a child's pid or a lock's
 * descriptor, and its destructor gives up whichever it has. Failures are recorded without stopping
 * the test, so callers must be ready for null.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#ifndef MAIL_FAKE_SERVICE_SCRIPT
#error "MAIL_FAKE_SERVICE_SCRIPT names tests/fakes/fake_service.py"
#endif

namespace mail::testing {
namespace {

// The timeout message in start() spells out the same 10 seconds, so change both together.
constexpr auto kStartLimit = std::chrono::seconds(10);
// Limits each single blocking send or receive, not the whole exchange: an answer that keeps
// trickling in can take longer.
constexpr int kSocketTimeoutSeconds = 60;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits up to `limit` for the child to exit; whether it did.
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as gone; otherwise the
    // loop would run to its limit.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop(pid_t pid) {
  // kill() gives 0 and negative pids a group meaning, and -1 reaches every process it may signal,
  // so the "no child" value must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reaped(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it also collects the child so that no
    // zombie stays behind.
    waitpid(pid, nullptr, 0);
  }
}

// The port the fake wrote to its ready file: a number and a newline; 0 while not yet there.
int readyPort(const std::string& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newline marks a complete write: "54321\n" gives 54321, while a half-written "543" gives 0
  // and the caller looks again.
  if (text.empty() || text.back() != '\n') return 0;
  const int port = std::atoi(text.c_str());
  return port > 0 && port < 65536 ? port : 0;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send() may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Compares exactly, so the name must be given in lower case, as httpExchange stores it. The first
// of several equal headers wins.
std::string HttpAnswer::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return "";
}

HttpAnswer httpExchange(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer.error = std::string("socket: ") + std::strerror(errno);
    return answer;
  }
  timeval tv{kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return answer;
  }

  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  // A caller's own Content-Length is sent untouched, even when it differs from the body. Without
  // one, a POST with an empty body sends 0 and a GET with an empty body sends none.
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    if (lower(name) == "content-length") hasLength = true;
  }
  if (!hasLength && (!body.empty() || method != "GET"))
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!sendAll(fd, request)) {
    answer.error = std::string("send: ") + std::strerror(errno);
    ::close(fd);
    return answer;
  }

  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // What arrived before the error is still parsed below, so an answer can carry a status and a
    // partial body together with an error.
    if (n < 0) {
      answer.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    // The end of the stream is the only normal way out of this loop, which is why the request asks
    // for Connection: close.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  const auto headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (answer.error.empty()) answer.error = "the answer ended inside its headers";
    return answer;
  }
  std::istringstream head(data.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is exactly 12 characters, with the code starting at offset 9, where it is read
  // below.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
    answer.error = "not an HTTP status line: " + line;
    return answer;
  }
  answer.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline strips only the '\n'. The last header has no '\r' either, because the cut was made
    // before the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a blank value the search gives npos, and erasing that many characters leaves it empty.
    value.erase(0, value.find_first_not_of(" \t"));
    answer.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  answer.body = data.substr(headEnd + 4);
  const std::string length = answer.header("content-length");
  if (!length.empty()) {
    const auto declared = std::strtoull(length.c_str(), nullptr, 10);
    // With 100 declared and 40 received, the 40 bytes stay in the body and the error reports the
    // shortfall; an earlier receive error is kept instead. Bytes beyond the declared length are
    // dropped.
    if (answer.body.size() < declared) {
      if (answer.error.empty())
        answer.error = "the connection closed after " + std::to_string(answer.body.size()) +
                       " of " + length + " body bytes";
    } else {
      answer.body.resize(declared);
    }
  }
  return answer;
}

namespace {

// A copy of the service that the test fixture started (fakes.sh) and no other process holds:
// locked for this process, emptied and given the token. Gives its port and the lock's
// descriptor, or nothing when no copy is free.
std::optional<std::pair<int, int>> takeShared(const std::string& service,
                                              const std::string& token) {
#ifdef MAIL_TEST_FAKES_DIR
  const std::string dir = MAIL_TEST_FAKES_DIR;
  // Copies are numbered from 0 without gaps: the first number with no usable port file ends the
  // search, while a busy or silent copy only moves it on.
  for (int n = 0;; ++n) {
    const std::string base = dir + "/" + service + "-" + std::to_string(n);
    const int port = readyPort(base + ".port");
    if (!port) return std::nullopt;
    const int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    // The lock comes before the reset, so a copy in use by another test is never emptied. LOCK_NB
    // moves on instead of waiting. flock belongs to the open file, so a second start() in this
    // process also finds the copy taken.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    // A copy left over from an earlier run that is gone does not answer.
    const HttpAnswer reset =
        httpExchange(port, "POST", "/_fake/reset", {{"Content-Type", "application/json"}},
                     mustJSON(Json{{"token", token}}));
    // The descriptor stays open on success, since closing it would release the lock.
    if (reset.error.empty() && reset.status == 200) return std::make_pair(port, lock);
    close(lock);
  }
#else
  (void)service;
  (void)token;
  return std::nullopt;
#endif
}

}  // namespace

std::unique_ptr<FakeService> FakeService::start(const std::string& service,
                                                const std::string& token) {
  // pid_ stays -1 here, so the destructor frees the lock and leaves the shared process running.
  if (const auto shared = takeShared(service, token)) {
    std::unique_ptr<FakeService> fake(new FakeService());
    fake->port_ = shared->first;
    fake->lock_ = shared->second;
    return fake;
  }
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char dirTemplate[] = "/tmp/mail-fake-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    ADD_FAILURE() << "fake " << service << ": no temporary folder: " << std::strerror(errno);
    return nullptr;
  }
  const std::string dir = dirTemplate;
  const std::string ready = dir + "/port";
  const std::string script = MAIL_FAKE_SERVICE_SCRIPT;
  // The child leaves when this process is gone, even when it dies before the child could
  // have seen it as its parent.
  const std::string parent = std::to_string(getpid());

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fake " << service << ": fork: " << std::strerror(errno);
    rmdir(dir.c_str());
    return nullptr;
  }
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execlp("python3", "python3", script.c_str(), "--service", service.c_str(), "--token",
           token.c_str(), "--port", "0", "--ready", ready.c_str(), "--parent", parent.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when python3 could not be run. _exit skips the exit handlers and buffered
    // output copied from the parent; the loop below then reports status 127.
    _exit(127);
  }

  // From here the object owns the child, so every return of null also stops it.
  std::unique_ptr<FakeService> fake(new FakeService());
  fake->pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  std::string why;
  while (true) {
    fake->port_ = readyPort(ready);
    if (fake->port_) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been collected and its pid may be reused, so the destructor must not signal
      // it.
      fake->pid_ = -1;
      why = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                              : "it was killed";
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      why = "it was not listening after 10 seconds";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The port is known or given up by now. Both names go first because rmdir removes only an empty
  // folder; unlinking an absent one just fails.
  unlink(ready.c_str());
  unlink((ready + ".partial").c_str());
  rmdir(dir.c_str());
  if (!fake->port_) {
    ADD_FAILURE() << "the fake " << service << " service (python3 " << script
                  << ") did not start: " << why;
    return nullptr;  // the destructor stops the child, if it still runs
  }
  return fake;
}

FakeService::~FakeService() {
  stop(pid_);
  if (lock_ >= 0) close(lock_);  // the shared copy is free for another process
}

std::string FakeService::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

JsonIn FakeService::control(const std::string& method, const std::string& path, const Json& body) {
  // A null body sends neither content nor Content-Type, whereas an empty object is sent as JSON.
  const std::string text = body.is_null() ? "" : mustJSON(body);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!text.empty()) headers.emplace_back("Content-Type", "application/json");
  const HttpAnswer answer = httpExchange(port_, method, "/_fake/" + path, headers, text);
  if (!answer.error.empty() || answer.status < 200 || answer.status > 299) {
    ADD_FAILURE() << "fake control " << method << " /_fake/" << path << " failed: "
                  << (answer.error.empty() ? "answered " + std::to_string(answer.status)
                                           : answer.error)
                  << " " << answer.body;
    return nullptr;
  }
  // An empty successful answer is no failure, yet it returns the same null as a failed call; only
  // the recorded failure tells them apart.
  if (answer.body.empty()) return nullptr;
  auto parsed = parseJson(answer.body);
  if (!parsed) {
    ADD_FAILURE() << "fake control " << method << " /_fake/" << path
                  << " answered what is not JSON: " << answer.body;
    return nullptr;
  }
  return *parsed;
}

std::vector<JsonIn> FakeService::requests() {
  std::vector<JsonIn> out;
  const JsonIn all = control("GET", "requests");
  // control() gives null after a failure, so the shape is checked before indexing and the caller
  // gets an empty list.
  if (all.is_object() && all.contains("requests") && all["requests"].is_array())
    for (const auto& r : all["requests"]) out.push_back(r);
  return out;
}

}  // namespace mail::testing
