/*
 * Lets another process have the running emulator write an export, over a Unix socket. Start
 * listens and runs Serve on a thread of its own, which takes one connection at a time, reads the
 * target, calls the exporter and answers; AskRunToExport is the client's side. A request is an
 * absolute path and a line end, after which the client closes its sending side; the answer is "ok"
 * or an error message, also with a line end.
 */
#include "export_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "deployments/driver_socket.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

constexpr const char* kSocketName = "the export socket";
constexpr std::size_t kLongestRequest = 64 * 1024;
// The client compares the whole answer with this; any other text counts as the error.
constexpr const char* kDone = "ok\n";

// The socket's path as this process can reach it, with the descriptor of its folder that a long
// path is reached through.
Result<std::pair<std::string, FileDescriptor>> SocketPath(const StateLayout& layout) {
  const std::filesystem::path folderPath = layout.exportSocket.parent_path();
  FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(PathError("open", folderPath.string(), errno));
  std::string path =
      UnixSocketPath(folderPath.string(), folder.get(), layout.exportSocket.filename().string());
  // The descriptor travels with the path and must stay open for as long as the path is used.
  return std::pair{std::move(path), std::move(folder)};
}

}  // namespace

Result<std::unique_ptr<ExportService>> ExportService::Start(const StateLayout& layout,
                                                            Exporter exporter) {
  Result<std::pair<std::string, FileDescriptor>> path = SocketPath(layout);
  if (!path) return std::unexpected(path.error());
  Result<FileDescriptor> listening = ListenAtUnixPath(path->first);
  if (!listening) return std::unexpected(listening.error());
  std::unique_ptr<ExportService> service(new ExportService(
      path->first, std::move(path->second), *std::move(listening), std::move(exporter)));
  // Started only when the object is complete. The thread keeps a plain pointer, which holds
  // because the object stays put on the heap and its destructor joins the thread.
  service->thread_ = std::thread([s = service.get()] { s->Serve(); });
  return service;
}

ExportService::ExportService(std::string path, FileDescriptor folder, FileDescriptor listening,
                             Exporter exporter)
    : path_(std::move(path)),
      folder_(std::move(folder)),
      listening_(std::move(listening)),
      exporter_(std::move(exporter)) {}

ExportService::~ExportService() {
  // Wakes the accept of Serve, which then ends.
  ::shutdown(listening_.get(), SHUT_RDWR);
  // An export in progress is waited for, since the shutdown touches only the listening socket.
  // folder_ is still open after this, so path_ can still be unlinked.
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void ExportService::Serve() {
  for (;;) {
    FileDescriptor connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Either an interrupted call or a client that left before it was accepted: neither concerns
      // the next client.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // A client that sends nothing holds the service no longer than this.
    const timeval limit{10, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Result<std::string> request = ReadAll(connection.get(), kSocketName, kLongestRequest);
    std::string answer;
    // The line end shows that the path arrived whole; a cut-off one could name another folder.
    // Emptiness is tested before back() and [0] are read.
    if (!request || request->empty() || request->back() != '\n' || (*request)[0] != '/') {
      answer = "the export request is not an absolute path and a line end\n";
    } else {
      request->pop_back();
      // Runs on the service's thread, beside the emulator's other threads, so the exporter has to
      // allow for that. Further clients wait until it returns.
      Result<> exported = exporter_(*request);
      answer = exported ? kDone : exported.error().message + "\n";
    }
    (void)WriteAll(connection.get(), answer, kSocketName);
  }
}

Result<> AskRunToExport(const StateLayout& layout, const std::string& target) {
  Result<std::pair<std::string, FileDescriptor>> path = SocketPath(layout);
  if (!path) return std::unexpected(path.error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed address and the byte held back provide it.
  path->first.copy(address.sun_path, sizeof address.sun_path - 1);
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail(PathError("socket", path->first, errno));
  // The message names the socket's real path, as path->first may lead through a descriptor number
  // that means nothing to the reader.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail("cannot reach the emulator that runs on " + layout.root.string() + ": " +
                PathError("connect", layout.exportSocket.string(), errno));
  }
  // The sending side is closed after the line because the service reads to the end of the stream;
  // left open, it would keep the service waiting until its 10 second limit.
  if (Result<> sent = WriteAll(socket.get(), target + "\n", kSocketName); !sent) return sent;
  ::shutdown(socket.get(), SHUT_WR);
  // No time limit is set on this side: the answer comes only when the export is done.
  Result<std::string> answer = ReadAll(socket.get(), kSocketName, kLongestRequest);
  if (!answer) return std::unexpected(answer.error());
  if (*answer == kDone) return {};
  if (answer->empty())
    return Fail("the emulator that runs on " + layout.root.string() + " ended before it answered");
  // Removes the line end the service adds; the empty answer, which has none, was dealt with above.
  answer->pop_back();
  return Fail(*answer);
}

}  // namespace nimbo::emulator
