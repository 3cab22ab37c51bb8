// A running emulator's export on request. Only the run can read its database while it runs (it
// holds it locked), so `export` beside a run asks the run through a Unix socket in the state
// directory, DIR/export.sock, which only the directory's user reaches (the directory is 0700);
// the run writes the export and answers whether it worked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/state_directory.h"
#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

class ExportService {
 public:
  /// Writes an export of the run's state into target (an absolute path).
  using Exporter = std::function<Result<>(const std::string& target)>;

  /// Listens at layout.exportSocket and serves the requests one at a time on a thread of its own.
  static Result<std::unique_ptr<ExportService>> Start(const StateLayout& layout, Exporter exporter);
  /// Stops listening, after the export under way (if any) has ended; removes the socket.
  ~ExportService();
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

 private:
  ExportService(std::string path, FileDescriptor folder, FileDescriptor listening,
                Exporter exporter);
  void Serve();

  std::string path_;
  FileDescriptor folder_;  // keeps a long path's /proc/self/fd/N form usable
  FileDescriptor listening_;
  Exporter exporter_;
  std::thread thread_;
};

/// Asks the run that holds the state directory below layout to export into target (absolute);
/// the run's error when it cannot.
Result<> AskRunToExport(const StateLayout& layout, const std::string& target);

}  // namespace nimbo::emulator
