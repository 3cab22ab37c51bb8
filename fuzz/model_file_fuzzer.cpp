// The whole road of a model file: read as the program reads it, check, fill in the defaults,
// normalise, write back as YAML and read that again. Any crash, sanitizer report or broken round
// trip is a find.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/model_file.h"
#include "model/normalise.h"
#include "model/validate.h"
#include "model/value.h"
#include "model/yaml.h"

namespace {

using nimbo::Value;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "model_file_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Values equal as a reader sees them: NaN equals NaN, -0.0 differs from 0.0, mappings equal
// whatever their order (the writer sorts keys).
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float: {
      double x = a.AsFloat(), y = b.AsFloat();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::Kind::List: {
      const auto &l = a.AsList(), &m = b.AsList();
      if (l.size() != m.size()) return false;
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (!Same(l[i], m[i])) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const auto &l = a.AsMap(), &m = b.AsMap();
      if (l.size() != m.size()) return false;
      for (const auto& [key, value] : l) {
        bool found = false;
        for (const auto& [other_key, other_value] : m) {
          if (!nimbo::KeyLess(key, other_key) && !nimbo::KeyLess(other_key, key) &&
              Same(key, other_key)) {
            if (!Same(value, other_value)) return false;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool AllText(const Value& v) {
  if (v.IsText()) return true;
  if (v.IsList()) {
    for (const Value& item : v.AsList()) {
      if (!AllText(item)) return false;
    }
    return true;
  }
  if (v.IsMap()) {
    for (const auto& [key, value] : v.AsMap()) {
      if (!key.IsText() || !AllText(value)) return false;
    }
    return true;
  }
  return false;
}

void RoundTrip(const Value& config, const char* stage) {
  auto text = nimbo::SaveYAMLToString(config);
  if (!text) Broken(stage, "writer failed: " + text.error().message);
  auto back = nimbo::LoadYAMLFromString(*text);
  if (!back)
    Broken(stage, "written text does not read back: " + back.error().message + "\n" + *text);
  if (!Same(*back, config)) Broken(stage, "written text reads back differently:\n" + *text);
}

// The model file's bytes live in an anonymous memory file, reached by a path as the program
// reaches a model file: nothing is left in the temporary directory, however the run ends.
struct MemoryFile {
  int fd = -1;
  std::string path;
};

const MemoryFile& ModelFile() {
  static const MemoryFile file = [] {
    const int fd = ::memfd_create("nimbo-fuzz.yml", MFD_CLOEXEC);
    if (fd < 0) Broken("cannot make a memory file", std::strerror(errno));
    return MemoryFile{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return file;
}

void WriteModelFile(const std::uint8_t* data, std::size_t size) {
  const int fd = ModelFile().fd;
  if (::ftruncate(fd, 0) != 0) Broken("cannot empty the memory file", std::strerror(errno));
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0) Broken("cannot write the memory file", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The defaults print a line per file; keep libFuzzer's own output readable.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteModelFile(data, size);
  auto text = nimbo::ReadModelFile(ModelFile().path);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!text) Broken("the model file does not read", text.error().message);
  if (*text != input) Broken("the model file reads differently from what was written", "");
  auto config = nimbo::LoadYAMLFromString(*text);
  if (!config) return 0;
  if (!config->IsMap()) Broken("top level is no mapping", "");
  for (const auto& [key, value] : config->AsMap()) {
    if (!key.IsText()) Broken("top-level key is no text", "");
  }
  RoundTrip(*config, "loaded file");

  Value normalised = nimbo::NormaliseValue(*config);
  if (!AllText(normalised)) Broken("normalised value holds a non-text", "");
  RoundTrip(normalised, "normalised file");

  if (nimbo::VerifyModelConfig(*config)) {
    nimbo::FillModelDefaults(*config);
    const Value& cleaned = *config;
    if (!cleaned.Find("assets")->IsList() || !cleaned.Find("setup")->IsList() ||
        !cleaned.Find("resources")->IsMap() ||
        cleaned.Find("image")->AsText().rfind("nimbo/", 0) != 0) {
      Broken("defaults incomplete", "");
    }
    RoundTrip(cleaned, "checked file");
  }
  return 0;
}
