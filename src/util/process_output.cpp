/*
 * Runs a child with both output streams on pipes and drains them from one poll loop, so that a
 * child filling one pipe while the other stays silent does not stall. The child is collected only
 * after both pipes have reached end of file.
 */
#include "util/process_output.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace nimbo {

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, ChildOptions options) {
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Pipe;
  auto child = ChildProcess::Start(argv, options);
  if (!child) return std::unexpected(child.error());
  ProcessOutput result;
  pollfd fds[2] = {{child->output(), POLLIN, 0}, {child->errors(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Waiting now could last for ever: a child writing into a full pipe never ends. The
      // child's owner kills and collects it.
      return Fail("reading the output of " + argv[0] + ": " + SystemErrorText(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writers have closed may report
      // POLLHUP alone, and only a read returning 0 retires the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("reading the output of " + argv[0] + ": " + SystemErrorText(errno));
      if (n == 0) {
        // poll ignores negative descriptors; left in place, the closed pipe would wake every later
        // call at once.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  const int status = child->Wait();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace nimbo
