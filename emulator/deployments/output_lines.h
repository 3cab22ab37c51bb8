// A driver's output cut into lines as it arrives, for the model's log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nimbo::emulator {

/// Collects the bytes of one output stream and hands out each line once it is complete, with
/// its line break. A line longer than kLongestLine is handed out in pieces of that length (each
/// ended with a line break), so a stream without line breaks cannot grow memory.
class OutputLines {
 public:
  using Sink = std::function<void(std::string_view line)>;
  static constexpr std::size_t kLongestLine = 64 * 1024;

  explicit OutputLines(Sink sink) : sink_(std::move(sink)) {}

  /// Takes the next bytes of the stream.
  void Add(std::string_view bytes);
  /// The stream ended: a last line without a line break is handed out with one.
  void Finish();

 private:
  Sink sink_;
  std::string partial_;
};

}  // namespace nimbo::emulator
