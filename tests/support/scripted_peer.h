// A scripted protocol peer for the faults a real server will not produce. It listens on
// 127.0.0.1, accepts one connection and plays a conversation written like a transcript:
//
//   S: * OK ready                   send the line and CRLF
//   S~ * 1 FETCH (BODY[1] {9}\r\nab send exactly this, no CRLF added (to cut a response short)
//   C: a1 LOGIN "u" "p"             the client must send this line next
//   C~ a2 APPEND "Drafts"           the client's next line must start with this (for lines
//                                   that carry a time or a length)
//   ! starttls                      the TLS handshake as server (needs an identity)
//   ! sleep 200                     pause, in milliseconds
//   ! wait                          say nothing until the client closes the connection
//   ! close                         close the connection now
//
// In S:, S~, C: and C~ lines, \r \n \\ \" and \xHH are escapes; any other backslash stays. After the
// last line the peer waits for the client to close and counts anything more it sends as a
// deviation. Answers the client leaves before reading, once it has sent LOGOUT, are no deviation.
// The peer runs on its own thread from construction until finish(); it must outlive the
// client's use of its port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace mail {

class ScriptedPeer {
 public:
  struct Options {
    std::optional<TestIdentity> identity;  // the certificate for "! starttls" and implicit TLS
    bool implicitTls = false;              // handshake right after accepting
    int maxTlsVersion = 0;                 // e.g. TLS1_1_VERSION to play an old server; 0: any
    bool ipv6 = false;                     // listen on ::1 instead of 127.0.0.1
  };

  explicit ScriptedPeer(std::string script);
  ScriptedPeer(std::string script, Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // False when the address could not be bound (no IPv6 loopback here, say).
  bool listening() const { return port_ != 0; }
  // Waits for the conversation to end (at most a few seconds after the client closed) and
  // returns every deviation from the script, one per line; empty when it went as written.
  std::string finish();
  // Every line the client sent, in order (also those after a deviation).
  std::vector<std::string> received();
  // The server name the client asked for in its TLS handshake (SNI), empty when none.
  std::string serverName();

 private:
  void serve();
  void deviation(std::string what);

  std::string script_;
  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string deviations_;
  std::vector<std::string> received_;
  std::string serverName_;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
};

// Unescapes \r \n \\ \xHH as the script does.
std::string scriptUnescape(const std::string& s);

}  // namespace mail
