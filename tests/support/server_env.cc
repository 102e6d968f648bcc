/*
 * Connects the tests to running mail servers: it reads their ports, paths and accounts from a
 * file, puts messages into mailboxes, and reads back what the servers logged or a mail sink
 * received. Messages go straight into a Maildir when the instance has a mail root, and otherwise
 * over IMAP, after the user has been added to the server's database. An instance with a sasldb is
 * treated as Cyrus, one without as Dovecot. Most helpers return an error text, where an empty
 * string means success.
 */
#include "server_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "imap_client.h"
#include "imap_mailbox_name.h"
#include "imap_parser.h"
#include "tls_stream.h"

namespace mail {
namespace {

std::string makeDir(const ServerEnv& env, const std::string& path) {
  // A directory that exists already is fine and keeps its mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  // Only root may give files away. Without root everything stays with the user who runs the tests.
  if (::geteuid() == 0 && ::chown(path.c_str(), env.mailUid, env.mailGid) != 0) {
    return "cannot chown " + path + ": " + std::strerror(errno);
  }
  return "";
}

std::string makeMaildir(const ServerEnv& env, const std::string& path, bool subfolder) {
  // The empty suffix comes first, because the Maildir itself must exist before its three
  // subdirectories.
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    if (auto e = makeDir(env, path + sub); !e.empty()) return e;
  }
  if (subfolder) {
    // In Maildir++ an empty file of this name marks a directory as a subfolder and not a mailbox
    // of its own.
    const std::string marker = path + "/maildirfolder";
    std::ofstream(marker).flush();
    if (::geteuid() == 0 && ::chown(marker.c_str(), env.mailUid, env.mailGid) != 0) {
      return "cannot chown " + marker;
    }
  }
  return "";
}

}  // namespace

// Returns nullopt when the variable is unset, the file cannot be read or it lacks the required
// entries; why may be null and is written only on failure.
std::optional<ServerEnv> loadServerEnv(std::string* why) {
  const char* path = std::getenv("MAIL_TEST_SERVERS_ENV");
  if (!path || !*path) {
    if (why) {
      *why =
          "MAIL_TEST_SERVERS_ENV is not set; run these tests through ctest, or start the "
          "servers with tests/servers/servers.sh start DIR [CYRUS_TREE] and set it to DIR/env";
    }
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    if (why) *why = std::string("cannot read ") + path;
    return std::nullopt;
  }
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=", so a value may hold more of them: "PASSWORD=a=b" gives "a=b". Lines
    // without one are skipped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A missing key yields an empty string and thus 0, which stands for "no such port" in the checks
  // below.
  auto num = [&](const std::string& k) { return std::atoi(kv[k].c_str()); };
  auto instance = [&](const char* name, const std::string& key, const char* prefix, char sep) {
    ServerInstance i;
    i.name = name;
    i.imapPort = num(key + "IMAP_PORT");
    i.imapsPort = num(key + "IMAPS_PORT");
    i.mailRoot = kv[key + "MAIL_ROOT"];
    i.prefix = prefix;
    i.separator = sep;
    i.submissionPort = num(key + "SUBMISSION_PORT");
    i.submissionsPort = num(key + "SUBMISSIONS_PORT");
    i.lmtpPort = num(key + "LMTP_PORT");
    i.sinkDir = kv[key + "SINK_DIR"];
    return i;
  };
  ServerEnv env;
  env.host = kv["HOST"];
  env.caFile = kv["CA_FILE"];
  env.mailUid = num("MAIL_UID");
  env.mailGid = num("MAIL_GID");
  env.modern = instance("modern", "MODERN_", "", '/');
  env.legacy = instance("legacy", "LEGACY_", "INBOX.", '.');
  env.cyrus = instance("cyrus", "CYRUS_", "", '/');
  // Other functions tell Cyrus from Dovecot by whether this path is empty.
  env.cyrus.sasldb = kv["CYRUS_SASLDB"];
  env.cyrus.commandLog = kv["CYRUS_PROTOCOL_LOG_DIR"];
  env.legacy.move = false;
  // The log lies beside the mail root: "/t/modern/mail" gives "/t/modern/log".
  for (ServerInstance* dovecot : {&env.modern, &env.legacy})
    dovecot->commandLog = dovecot->mailRoot.substr(0, dovecot->mailRoot.rfind('/')) + "/log";
  env.user = kv["USER"];
  env.password = kv["PASSWORD"];
  env.quoteUser = kv["QUOTE_USER"];
  env.quotePassword = kv["QUOTE_PASSWORD"];
  env.utf8User = kv["UTF8_USER"];
  env.utf8Password = kv["UTF8_PASSWORD"];
  env.boxPassword = kv["BOX_PASSWORD"];
  // Cyrus is not required: without its keys the ports stay 0 and its paths empty.
  if (env.modern.imapPort == 0 || env.legacy.imapPort == 0 || env.caFile.empty()) {
    if (why) *why = std::string(path) + " does not describe the servers";
    return std::nullopt;
  }
  return env;
}

namespace {

// A session of the test's own as `user`, kept for the next message to the same place: tests
// that fill a folder with hundreds of messages would otherwise spend most of their time in TLS
// handshakes.
struct Appender {
  // Held for a whole append, as one session cannot carry two callers' commands at once.
  std::mutex lock;
  // Instance name and user joined by a newline, such as "cyrus\nann"; a different key means the
  // session belongs to someone else.
  std::string key;
  std::unique_ptr<ImapClient> client;
};

std::string imapText(const ImapError& e) { return e.dump(); }

ImapResult<std::unique_ptr<ImapClient>> signIn(const ServerEnv& env, const ServerInstance& inst,
                                               const std::string& user) {
  ImapClientOptions o;
  o.tls = tlsSettingsFor(env.host, env.caFile);
  auto client = ImapClient::connect(env.host, inst.imapsPort, o);
  if (!client) return client;
  if (auto in = (*client)->login(user, passwordOf(env, user)); !in) return in.error();
  return client;
}

// Reuses the open session when instance and user are the same as last time, so messages for one
// user are best added in a row; switching between users signs in again each time.
std::string appendOverImap(const ServerEnv& env, const ServerInstance& inst,
                           const std::string& user, const std::string& folder,
                           const std::string& message, bool seen, long arrived) {
  static Appender appender;
  std::lock_guard<std::mutex> hold(appender.lock);
  const std::string key = inst.name + "\n" + user;
  if (appender.key != key || !appender.client || !appender.client->isOpen()) {
    if (appender.client) appender.client->close();
    // Dropped before the new sign-in, so that a failure leaves no client behind that the old key
    // would still match.
    appender.client.reset();
    auto client = signIn(env, inst, user);
    if (!client) return "cannot sign in as " + user + ": " + imapText(client.error());
    appender.client = std::move(*client);
    appender.key = key;
  }
  ImapClient& c = *appender.client;
  if (folder != "INBOX") {
    auto made = c.create(folder);  // already there: refused, which is fine
    // A refusal with the connection still open is let through; if the folder really is missing,
    // the append below reports it.
    if (!made && !c.isOpen()) return "cannot create " + folder + ": " + imapText(made.error());
  }
  std::vector<std::string> flags;
  if (seen) flags.push_back("\\Seen");
  const Time when = arrived != 0 ? Time::fromUnix(arrived) : timeOf(localNow());
  auto added = c.append(folder, message, flags, when);
  if (!added) {
    // The state of the session is unknown after a failure, so the next message starts with a new
    // one.
    appender.client.reset();
    return "cannot append to " + folder + ": " + imapText(added.error());
  }
  return "";
}

}  // namespace

namespace {

// Adds `user` with `password` to the user database `file` of the realm localhost.
std::string saslpasswd(const std::string& file, const std::string& user,
                       const std::string& password) {
  // The password travels through a pipe to standard input (-p), which keeps it off the command
  // line, where process listings would show it. -c creates the entry and -f names the database
  // file.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "cannot make a pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[0], 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execlp("saslpasswd2", "saslpasswd2", "-f", file.c_str(), "-p", "-c", "-u", "localhost",
             user.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  std::string error;
  if (::write(pipeFds[1], password.data(), password.size()) !=
      static_cast<ssize_t>(password.size()))
    error = "cannot hand saslpasswd2 the password";
  ::close(pipeFds[1]);
  int status = 0;
  // A failed fork is caught here too, through pid < 0, before waitpid could wait for some other
  // child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    error = "saslpasswd2 could not add " + user + " to " + file;
  return error;
}

}  // namespace

// Returns a reference into env, which must outlive it. A user who is none of the three named
// accounts gets the shared box password.
const std::string& passwordOf(const ServerEnv& env, const std::string& user) {
  if (user == env.user) return env.password;
  if (user == env.quoteUser) return env.quotePassword;
  if (user == env.utf8User) return env.utf8Password;
  return env.boxPassword;
}

std::string addUser(const ServerEnv& env, const ServerInstance& inst, const std::string& user) {
  // Without a user database there is nothing to register.
  if (inst.sasldb.empty()) return "";
  static std::mutex lock;
  static std::set<std::string> added;
  std::lock_guard<std::mutex> hold(lock);
  // Remembered for this process only; another test program adds the user again.
  if (added.count(inst.name + "\n" + user)) return "";
  // Cyrus logs the sessions of each user that has a folder of its own here.
  const std::string protocolLog = inst.commandLog + "/" + user;
  // mkdir's mode is cut by the umask (022 turns 0777 into 0755), so chmod sets it in full.
  if ((::mkdir(protocolLog.c_str(), 0777) != 0 && errno != EEXIST) ||
      ::chmod(protocolLog.c_str(), 0777) != 0)
    return "cannot make " + protocolLog + ": " + std::strerror(errno);
  // Test programs run side by side: one writer of the user database at a time. The server
  // reads the file while tests sign in, and the database has no locking of its own, so each
  // change is made on a copy that then takes the file's place in one step.
  const std::string lockPath = inst.sasldb + ".lock";
  // The lock is on a file of its own: the rename puts a new file in the database's place, and a
  // lock on the database would stay with the old one.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
  ::flock(fd, LOCK_EX);
  const std::string copy = inst.sasldb + ".new";
  std::string error;
  struct stat st;
  std::error_code ec;
  // The copy takes over mode and, as root, owner of the original, so that whoever could read the
  // database still can after the swap.
  if (::stat(inst.sasldb.c_str(), &st) != 0 ||
      !std::filesystem::copy_file(inst.sasldb, copy,
                                  std::filesystem::copy_options::overwrite_existing, ec) ||
      ::chmod(copy.c_str(), st.st_mode & 07777) != 0 ||
      (::geteuid() == 0 && ::chown(copy.c_str(), st.st_uid, st.st_gid) != 0)) {
    error = "cannot copy " + inst.sasldb;
  } else {
    // The rename happens only after a successful change; until then the original is untouched, and
    // a leftover copy is overwritten next time.
    error = saslpasswd(copy, user, passwordOf(env, user));
    if (error.empty() && ::rename(copy.c_str(), inst.sasldb.c_str()) != 0)
      error = "cannot replace " + inst.sasldb + ": " + std::strerror(errno);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Only a success is remembered, so a failed attempt is tried again.
  if (error.empty()) added.insert(inst.name + "\n" + user);
  return error;
}

std::string addMessage(const ServerEnv& env, const ServerInstance& inst,
                              const std::string& user, const std::string& folder,
                              const std::string& message, bool seen, long arrived) {
  // No mail root means that the message store cannot be written directly, so the server itself has
  // to take the message.
  if (inst.mailRoot.empty()) {
    if (auto e = addUser(env, inst, user); !e.empty()) return e;
    return appendOverImap(env, inst, user, folder, message, seen, arrived);
  }
  const std::string home = inst.mailRoot + "/" + user;
  std::string dir = home + "/Maildir";
  if (auto e = makeDir(env, home); !e.empty()) return e;
  if (auto e = makeMaildir(env, dir, false); !e.empty()) return e;
  if (folder != "INBOX") {
    std::string name = folder;
    if (!inst.prefix.empty()) {
      // In an instance with the prefix "INBOX.", the folder "INBOX.Work" becomes "Work", while a
      // plain "Work" is refused.
      if (name.compare(0, inst.prefix.size(), inst.prefix) != 0) {
        return "folder " + folder + " is outside the namespace " + inst.prefix;
      }
      name = name.substr(inst.prefix.size());
    }
    // Maildir++ keeps every folder one level down, named "." + the path with "." between its
    // parts, each part in modified UTF-7.
    std::string onDisk;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = name.find(inst.separator, start);
      // With the separator "/", "Work/Bills" becomes ".Work.Bills". For the last part end is npos,
      // and substr cuts the oversized count to what is left.
      onDisk += "." + imapEncodeMailboxName(name.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    dir += "/" + onDisk;
    if (auto e = makeMaildir(env, dir, true); !e.empty()) return e;
  }

  static std::atomic<int> counter{0};
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  char base[96];
  // Time, process id and counter together keep names apart between calls and between test programs
  // that run side by side.
  std::snprintf(base, sizeof base, "%ld.M%06ldP%dQ%06d.mailtest", static_cast<long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec), static_cast<int>(::getpid()), ++counter);
  // Written under tmp and renamed when complete, so the server never picks up half a message. Both
  // directories are in the same Maildir, which rename needs to be one step.
  const std::string tmp = dir + "/tmp/" + base;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << message;
    if (!out) return "cannot write " + tmp;
  }
  if (::geteuid() == 0 && ::chown(tmp.c_str(), env.mailUid, env.mailGid) != 0) {
    return "cannot chown " + tmp;
  }
  if (arrived != 0) {
    // Dovecot takes the received date of a Maildir message from the file's modification time; the
    // rename below keeps it.
    const timeval times[2] = {{arrived, 0}, {arrived, 0}};
    if (::utimes(tmp.c_str(), times) != 0) return "cannot set the time of " + tmp;
  }
  // The suffix ":2,S" carries the seen flag and belongs to files in cur; files in new have no
  // flags and count as unread.
  const std::string final = seen ? dir + "/cur/" + base + ":2,S" : dir + "/new/" + base;
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    return "cannot move " + tmp + ": " + std::strerror(errno);
  }
  return "";
}

namespace {

std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // nullopt means that the file could not be opened; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The <id>.env file that smtp_sink.py writes last: one SMTP line per envelope item.
std::optional<SinkMessage> readSinkMessage(const std::filesystem::path& envFile) {
  auto env = readFile(envFile);
  // Both files share their stem, which becomes the id: "7.env" goes with "7.eml". If either cannot
  // be read, the message is skipped for now.
  auto data = readFile(std::filesystem::path(envFile).replace_extension(".eml"));
  if (!env || !data) return std::nullopt;
  SinkMessage m;
  m.id = envFile.stem().string();
  m.data = std::move(*data);
  std::istringstream lines(*env);
  std::string line;
  auto path = [](const std::string& l, std::size_t from) {
    // Ends at the last ">", so parameters after the address are dropped: "MAIL FROM:<me> SIZE=10"
    // gives "me" from position 11. An empty sender "<>" gives "".
    const std::size_t end = l.rfind('>');
    return end == std::string::npos || end < from ? std::string() : l.substr(from, end - from);
  };
  while (std::getline(lines, line)) {
    if (line.rfind("MAIL FROM:<", 0) == 0) m.mailFrom = path(line, 11);
    if (line.rfind("RCPT TO:<", 0) == 0) m.rcptTo.push_back(path(line, 9));
    if (line.rfind("LMTP ", 0) == 0) m.lmtp.push_back(line.substr(5));
  }
  return m;
}

}  // namespace

std::vector<SinkMessage> sinkMessages(const ServerInstance& inst, const std::string& marker,
                                      std::chrono::milliseconds wait) {
  // Looks at least once, even with a wait of 0, and then every 50 ms. It returns as soon as one
  // message holds the marker, so others that arrive later may be absent from the answer.
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<SinkMessage> found;
    std::error_code ec;
    // With ec a missing directory yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(inst.sinkDir, ec)) {
      if (entry.path().extension() != ".env") continue;
      auto m = readSinkMessage(entry.path());
      if (m && m->data.find(marker) != std::string::npos) found.push_back(std::move(*m));
    }
    // Directory order is unspecified; sorting by id, as text, makes the result repeatable.
    std::sort(found.begin(), found.end(),
              [](const SinkMessage& a, const SinkMessage& b) { return a.id < b.id; });
    if (!found.empty() || std::chrono::steady_clock::now() >= giveUp) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> commandsLogged(const ServerInstance& inst, const std::string& user) {
  std::vector<std::string> out;
  if (inst.sasldb.empty()) {
    // Dovecot, with log_debug = event=imap_command_finished: one line per command.
    const std::string who = "imap(" + user + ")";
    const std::string finished = "Command finished: ";
    std::ifstream log(inst.commandLog);
    for (std::string l; std::getline(log, l);) {
      const std::size_t at = l.find(finished);
      // The log is shared by the instance's users, so a line must name this user as well as a
      // finished command.
      if (l.find(who) == std::string::npos || at == std::string::npos) continue;
      std::string command = l.substr(at + finished.size());
      while (!command.empty() && command.back() == ' ') command.pop_back();  // "LOGOUT "
      out.push_back(std::move(command));
    }
    return out;
  }
  // Cyrus: a file per session, in which each chunk the client sent starts "<time<" and each
  // chunk the server sent starts ">time>"; the lines of a chunk follow unmarked.
  std::vector<std::filesystem::path> sessions;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(inst.commandLog + "/" + user, ec))
    sessions.push_back(e.path());
  // Directory order says nothing about time, so sessions are put in the order in which they were
  // last written.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    std::error_code ea, eb;
    return std::filesystem::last_write_time(a, ea) < std::filesystem::last_write_time(b, eb);
  });
  for (const auto& path : sessions) {
    std::ifstream in(path);
    // Lines before the first marker belong to neither side and are skipped.
    bool fromClient = false;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!l.empty() && (l[0] == '<' || l[0] == '>')) {
        const std::size_t end = l.find(l[0], 1);
        // Only digits between two equal signs make a marker: "<123<a1 NOOP" has its second sign at
        // 4, loses five characters and leaves "a1 NOOP". Other lines that start with < or > stay
        // whole and belong to the current side.
        if (end != std::string::npos && end > 1 &&
            l.find_first_not_of("0123456789", 1) == end) {
          fromClient = l[0] == '<';
          l.erase(0, end + 1);
        }
      }
      if (!fromClient || l.empty()) continue;
      const std::size_t space = l.find(' ');
      // Cuts the tag, so "a1 NOOP" gives "NOOP". A line without a space, such as the "DONE" that
      // ends an IDLE, is left out.
      if (space != std::string::npos) out.push_back(l.substr(space + 1));
    }
  }
  return out;
}

std::string deleteFolder(const ServerEnv& env, const ServerInstance& inst,
                         const std::string& user, const std::string& folder) {
  if (auto e = addUser(env, inst, user); !e.empty()) return e;
  // The client under test has no DELETE (the program never deletes), so this session speaks
  // the few lines it needs itself.
  auto stream = TlsStream::dialTls(env.host, inst.imapsPort, tlsSettingsFor(env.host, env.caFile), {});
  if (!stream) return "cannot reach " + inst.name;
  // An IMAP quoted string needs a backslash before quotes and backslashes: a"b becomes "a\"b".
  auto quoted = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  // All three commands go out in one write; the tags a, b and c tell the answers apart.
  const std::string lines = "a LOGIN " + quoted(user) + " " + quoted(passwordOf(env, user)) +
                            "\r\nb DELETE " + quoted(imapEncodeMailboxName(folder)) +
                            "\r\nc LOGOUT\r\n";
  if (!(*stream)->write(lines)) return "cannot write to " + inst.name;
  std::string got;
  char buf[4096];
  // The greeting comes first, so the answer to c follows a line break. A failed read or the end of
  // the stream also stops the loop, and what arrived is judged below.
  while (got.find("\r\nc ") == std::string::npos) {
    auto n = (*stream)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (*stream)->close();
  // Only the answer to b counts: after a refused login the DELETE is refused as well, and the
  // returned text shows both.
  if (got.find("\r\nb OK") == std::string::npos) return "DELETE " + folder + " failed:\n" + got;
  return "";
}

const ServerEnv* testServers() {
  // Loaded once, on the first call, and a failure is kept too. The pointer stays valid until the
  // program ends; nullptr means that no servers are available.
  static const std::optional<ServerEnv> e = [] {
    auto loaded = loadServerEnv();
    // The programs the suites run read the test CA from their environment.
    if (loaded) ::setenv("MAIL_PLUGIN_TEST_CA_FILE", loaded->caFile.c_str(), 1);
    return loaded;
  }();
  return e ? &*e : nullptr;
}

}  // namespace mail
