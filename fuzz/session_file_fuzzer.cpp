// The session file is outside input: another program, an old version or the user's editor may
// have left anything in ~/.nimbo. Each input is the file's content; it is read as a command reads
// it (the token and the user name), then a login is stored over it as StoreLogin stores one, and
// the result read back.
//
// Beside crashes and sanitizer reports, a find is a broken promise of the file: a failed update
// that changed the file, an update that lost a member the file held, a file not of mode 0600.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "session/user_config.h"
#include "util/json.h"

namespace {

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "session_file_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

const std::string& SessionPath() {
  static const std::string path = fuzz::ScratchFolder() + "/session";
  return path;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Broken("cannot write the session file", path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string& path = SessionPath();
  WriteFile(path, text);
  const nimbo::UserConfigFile file(path);

  // What a command reads: the token and the user name.
  auto before = file.Load();
  if (before) {
    if (!before->is_object()) Broken("Load gave no object", text);
    // An update copies and writes what the file holds, both once per level of nesting.
    if (fuzz::JsonDepth(*before) > nimbo::kMaxJsonDepth) {
      Broken("a session nested deeper than JSON is read loads", "");
    }
    (void)nimbo::TextMember(*before, "JWT");
    (void)nimbo::UsernameOf(*before);
  } else if (text.empty()) {
    Broken("an empty file does not load", before.error().message);
  }

  // What a login stores.
  const nlohmann::json members{{"JWT", "id-token"},
                               {"AccessToken", "access-token"},
                               {"profile", {{"username", "alice"}, {"nickname", "alice"}}}};
  auto update = file.Update(members);
  if (!update) {
    if (ReadFile(path) != text) Broken("a failed update changed the file", update.error().message);
    return 0;
  }
  if (update->replacedUnreadable.has_value() == before.has_value()) {
    Broken("the update and the load disagree on whether the file was readable", text);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
    Broken("the updated file is not of mode 0600", text);
  }
  auto after = file.Load();
  if (!after) Broken("the updated file does not load", after.error().message);
  for (const auto& [key, value] : members.items()) {
    if (!after->contains(key) || (*after)[key] != value) Broken("a member was not stored", key);
  }
  if (before) {
    for (const auto& [key, value] : before->items()) {
      if (members.contains(key)) continue;
      if (!after->contains(key) || (*after)[key] != value) Broken("a member was lost", key);
    }
  }
  return 0;
}
