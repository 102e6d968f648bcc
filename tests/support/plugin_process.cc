/*
 * Starts a program as a child process, hands it one request and collects what it writes until both
 * output pipes end, then splits that into lines and decoded JSON. Both runners fork, wire the
 * child's descriptors with dup2 and replace the child through exec. The parent closes its copies
 * of the child's ends, since a pipe reports its end only once the last writer is gone. Output and
 * errors are read together through poll, so a child that fills one pipe is not stuck while the
 * parent waits on the other. Reaping the child comes last.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace mail::testing {

std::string PluginRun::text() const {
  // The result is the last decoded line, and back() on an empty vector is undefined, so a run that
  // wrote nothing answers "" here.
  if (decoded.empty()) return "";
  const auto& r = result();
  if (r.contains("output")) return r["output"].get<std::string>();
  if (r.contains("error")) return r["error"].get<std::string>();
  return "";
}

namespace {

// The exit status and the output lines of a finished child.
void finish(PluginRun& run, pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal
  // 9.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    run.lines.push_back(line);
    auto v = parseJson(line);
    // A line that does not parse still gets an entry, so that decoded[i] belongs to lines[i].
    run.decoded.push_back(v ? *v : JsonIn());
  }
}

// Called in the child only and never returns: _exit skips the exit handlers and stdio buffers
// copied from the parent, and 127 is the shell's code for a command that could not be run.
void exec(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

// Reads both pipes to their end (at most two minutes of silence).
void drain(PluginRun& run, int out, int err) {
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[2];
    int n = 0;
    if (outOpen) fds[n++] = {out, POLLIN, 0};
    if (errOpen) fds[n++] = {err, POLLIN, 0};
    if (poll(fds, n, 120000) <= 0) break;
    for (int i = 0; i < n; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read below then returns 0 and retires
      // it.
      if (!fds[i].revents) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == out ? outOpen : errOpen) = false;
      } else {
        (fds[i].fd == out ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  // Still open here only when poll timed out or failed.
  if (outOpen) ::close(out);
  if (errOpen) ::close(err);
}

}  // namespace

PluginRun runPluginOnTerminal(const std::string& binary, const std::string& request) {
  PluginRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave = ptsname(master);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // A session leader without a terminal gets the pseudo-terminal as its controlling one when it
    // opens it.
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);
    dup2(tty, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {tty, master, out[0], out[1], err[0], err[1]}) ::close(fd);
    exec(binary, {});
  }
  ::close(out[1]);
  ::close(err[1]);
  // As a person types it: the request, Return, then Ctrl-D at the start of a line.
  const std::string typed = request + "\n\x04";
  if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
    ::close(master);
  }
  drain(run, out[0], err[0]);
  finish(run, pid);
  ::close(master);
  return run;
}

PluginRun runPlugin(const std::string& binary, const std::string& request, bool closedOutput,
                    const std::vector<std::string>& args) {
  PluginRun run;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  // A child that ends before reading its whole request then makes write fail instead of killing
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as the host starts it, not with this process's ignored SIGPIPE
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    exec(binary, args);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A blocking write of a request larger than the pipe could wait for a child that itself waits
  // for its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  bool inOpen = true, outOpen = true, errOpen = true;
  if (closedOutput) {
    ::close(out[0]);
    outOpen = false;
  }
  if (request.empty()) {
    ::close(in[1]);
    inOpen = false;
  }
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inOpen) fds[n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, 120000) <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t w = write(in[1], request.data() + written, request.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte is what gives the child its end of input.
        if (w < 0 || written == request.size()) {
          ::close(in[1]);
          inOpen = false;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      } else {
        (fds[i].fd == out[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (inOpen) ::close(in[1]);
  finish(run, pid);
  return run;
}

}  // namespace mail::testing
