// The private mail servers that tests/servers/servers.sh starts, as the tests see them: ports,
// users, the CA file, a writer of messages into a user's folder (straight into the maildir on
// Dovecot, far faster than APPEND and independent of the client under test; APPEND over a
// session of its own on Cyrus, which keeps no maildir), and a reader of the messages that SMTP
// submission relayed to the sink. CTest starts the servers as a fixture and names their
// description file in MAIL_TEST_SERVERS_ENV.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mail {

struct ServerInstance {
  std::string name;      // "modern", "legacy" or "cyrus"
  int imapPort = 0;      // plain, upgraded with STARTTLS
  int imapsPort = 0;     // TLS from the first byte
  std::string mailRoot;  // Dovecot: the users' homes are <mailRoot>/<user>; Cyrus: empty
  std::string sasldb;    // Cyrus: the user database each user is added to; Dovecot: empty
  std::string prefix;    // the personal namespace's prefix: "" or "INBOX."
  char separator = '/';  // its hierarchy delimiter
  bool move = true;      // offers MOVE (RFC 6851); without it a move copies, flags, expunges
  // Where the server writes down the commands it was given: Dovecot's log file, or the folder
  // of Cyrus's per-user protocol logs. See commandsLogged.
  std::string commandLog;
  // SMTP submission (RFC 6409): AUTH PLAIN for the same users; every message is relayed to
  // the sink, which keeps it in sinkDir and delivers it over LMTP to each recipient at the
  // domain localhost or lmtp.test (box-x@lmtp.test reaches the INBOX of the user box-x).
  int submissionPort = 0;   // plain, upgraded with STARTTLS
  int submissionsPort = 0;  // TLS from the first byte
  int lmtpPort = 0;         // LMTP into the users' mailboxes
  std::string sinkDir;
};

struct ServerEnv {
  std::string host;    // 127.0.0.1; the certificate is also valid for "localhost"
  std::string caFile;  // the CA that signed the servers' certificate
  int mailUid = 0;
  int mailGid = 0;
  ServerInstance modern;                // no prefix, "/", LITERAL+ and MOVE offered
  ServerInstance legacy;                // "INBOX." and ".", neither LITERAL+ nor MOVE
  ServerInstance cyrus;                 // Cyrus IMAP: no prefix, "/"; imapPort 0 when not run
  std::string user, password;            // ASCII
  std::string quoteUser, quotePassword;  // password with a double quote and a backslash
  std::string utf8User, utf8Password;    // password with non-ASCII characters
  std::string boxPassword;               // the password of every user named box-...
};

// The servers described by the file MAIL_TEST_SERVERS_ENV names; none, with the reason in
// *why, when the variable is unset or the file cannot be read.
std::optional<ServerEnv> loadServerEnv(std::string* why = nullptr);

// The servers of this test run, loaded once; null when there are none. Loading also points
// MAIL_PLUGIN_TEST_CA_FILE at their CA: the program learns its trusted roots from that
// variable, and so do the tests (and the programs they start).
const ServerEnv* testServers();

// Makes `user` known to `inst` with its password (passwordOf). Dovecot knows every user
// already; Cyrus gets the user added to its database. Returns an error text, empty on success.
std::string addUser(const ServerEnv& env, const ServerInstance& inst, const std::string& user);

// The password `user` signs in with: env.password, quotePassword or utf8Password for those
// users, env.boxPassword for any other.
const std::string& passwordOf(const ServerEnv& env, const std::string& user);

// Writes one message (CRLF line ends expected) into `folder` of `user` on `inst`, read (\Seen)
// or unread. The folder is its IMAP name: "INBOX", or a name under the personal namespace
// ("Projects/2024" on modern, "INBOX.Projects" on legacy), non-ASCII allowed; it is created
// when missing. Messages written one after the other get increasing UIDs. `arrived` (Unix
// seconds; 0: now) is the INTERNALDATE the server reports. Returns an error text, empty on
// success.
std::string addMessage(const ServerEnv& env, const ServerInstance& inst, const std::string& user,
                       const std::string& folder, const std::string& message, bool seen,
                       long arrived = 0);

// The commands `user` gave `inst`, oldest first, each without its tag ("UID MOVE 5,7
// \"Archive\""), as the server wrote them down. The log may trail a little behind the server's
// answers.
std::vector<std::string> commandsLogged(const ServerInstance& inst, const std::string& user);

// Deletes `folder` of `user` on `inst` with its messages, over a session of its own, as
// another mail program of the person's might. Returns an error text, empty on success.
std::string deleteFolder(const ServerEnv& env, const ServerInstance& inst,
                         const std::string& user, const std::string& folder);

// One message as submission relayed it to the sink.
struct SinkMessage {
  std::string id;                   // in the order of arrival
  std::string mailFrom;             // the envelope: MAIL FROM
  std::vector<std::string> rcptTo;  // the envelope: RCPT TO, in the order given
  std::vector<std::string> lmtp;    // "user reply" for each LMTP delivery tried
  std::string data;                 // the message as relayed: Dovecot's Received: line first
};

// The messages in the sink of `inst` whose data contains `marker`, oldest first. Waits up to
// `wait` for at least one to arrive. Tests send with markers of their own (a Message-ID), so
// they never see each other's messages.
std::vector<SinkMessage> sinkMessages(const ServerInstance& inst, const std::string& marker,
                                      std::chrono::milliseconds wait = {});

}  // namespace mail
