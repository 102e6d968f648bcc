#include "plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace mail::testing {

std::string PluginRun::text() const {
  if (decoded.empty()) return "";
  const auto& r = result();
  if (r.contains("output")) return r["output"].get<std::string>();
  if (r.contains("error")) return r["error"].get<std::string>();
  return "";
}

PluginRun runPlugin(const std::string& binary, const std::string& request, bool closedOutput) {
  PluginRun run;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as the host starts it, not with this process's ignored SIGPIPE
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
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
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    run.lines.push_back(line);
    auto v = parseJson(line);
    run.decoded.push_back(v ? *v : JsonIn());
  }
  return run;
}

}  // namespace mail::testing
