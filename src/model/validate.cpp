/*
 * Checks a loaded model file against the vocabulary tables and, as a separate step, fills in what
 * it leaves out. VerifyModelConfig looks at the top-level keys first and then calls one helper per
 * section, stopping at the first problem. That order matters, because the helpers for required
 * keys dereference the result of Find without a test. FillModelDefaults changes the configuration
 * and has to come after the checks: the prefix it puts before the image name would make
 * VerifyImage refuse it.
 */
#include "model/validate.h"

#include <algorithm>

#include "model/normalise.h"

namespace nimbo {
namespace {

// N is deduced from the argument, so tables of different lengths share this search. The comparison
// is exact, including case.
template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool IsYAMLKey(std::string_view name) {
  return std::any_of(YAMLWhitelist.begin(), YAMLWhitelist.end(),
                     [name](const WhitelistEntry& e) { return e.name == name; });
}

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// A scalar of the wrong kind is nearly always a text that YAML read as a number or boolean.
std::string QuoteHint(const Value& v) {
  // An unquoted tag 1.0 arrives as a float, which quotes would cure. Null, lists and mappings get
  // no hint.
  return v.IsBool() || v.IsInt() || v.IsFloat() ? " (write it in quotes to make it a text)" : "";
}

// ScalarText writes null as <nil>, which is not how a model file spells it.
std::string Shown(const Value& v) { return v.IsNull() ? "null" : ScalarText(v); }

// The key must be present, since the result of Find is dereferenced at once; VerifyModelConfig has
// made sure of that. The word argument only opens the messages about types.
Result<> VerifySpace(const Value& config, std::string_view key, std::string_view word) {
  const Value& space = *config.Find(std::string(key));
  if (!space.IsMap()) {
    return Fail(Quoted(key) + " must be a mapping of variable names to types, not " +
                std::string(KindName(space)));
  }
  for (const auto& [name, type] : space.AsMap()) {
    if (!name.IsText()) {
      // Keys below the top level are resolved like values, so a variable written as y: int arrives
      // here as the boolean true, and the message shows "true" instead of the y in the file.
      std::string hint = name.IsBool() ? " (YAML reads y, n, yes, no, on, off as booleans)" : "";
      return Fail("Variable name " + Shown(name) + " in " + Quoted(key) + " is read as " +
                  std::string(KindName(name)) + ", not a text" + hint +
                  "; write the name in quotes");
    }
    if (auto ok = VerifyVariableFormat(name.AsText()); !ok) return ok;
    if (!type.IsText()) {
      return Fail(std::string(word) + " type of variable " + Quoted(name.AsText()) +
                  " must be a text, not " + std::string(KindName(type)));
    }
    if (!Contains(TypeWhitelist, type.AsText())) {
      return Fail(std::string(word) + " type " + type.AsText() + " is not valid");
    }
  }
  return {};
}

Result<> VerifyResources(const Value& config) {
  const Value* resources = config.Find("resources");
  if (!resources || resources->IsNull()) return {};
  if (!resources->IsMap()) {
    return Fail("\"resources\" must be a mapping of resource types to values, not " +
                std::string(KindName(*resources)));
  }
  for (const auto& [key, value] : resources->AsMap()) {
    // IsText has to come first, because AsText throws on a key of another kind. Only the keys are
    // compared with the table.
    if (!key.IsText() || !Contains(ResourceWhitelist, key.AsText())) {
      return Fail("Resource type " + Shown(key) + " is not supported");
    }
  }
  return {};
}

// Expects the bare name, such as py3-tf, before the prefix is added. An image key with nothing
// after it counts as present in the required-key check and is refused here as null.
Result<> VerifyImage(const Value& config) {
  const Value& image = *config.Find("image");
  if (!image.IsText()) {
    return Fail("\"image\" must be a text naming a runtime image, not " +
                std::string(KindName(image)) + QuoteHint(image));
  }
  if (!Contains(ImageWhitelist, image.AsText())) {
    return Fail("Image \"" + image.AsText() + "\" is not supported");
  }
  return {};
}

Result<> VerifyMain(const Value& config) {
  const Value& main = *config.Find("main");
  if (!main.IsMap()) {
    return Fail("\"main\" must be a mapping with \"type\" and \"entrypoint\", not " +
                std::string(KindName(main)));
  }
  const Value* type = main.Find("type");
  if (!type || type->IsNull()) return Fail("Please specify main type");
  if (!type->IsText()) {
    return Fail("In \"main\", \"type\" must be a text, not " + std::string(KindName(*type)) +
                QuoteHint(*type));
  }
  // Only these two types need an entrypoint; a main of another type passes without one.
  if (type->AsText() != "http" && type->AsText() != "python") return {};
  const Value* entrypoint = main.Find("entrypoint");
  if (!entrypoint || entrypoint->IsNull()) {
    return Fail("In \"main\", please specify \"entrypoint\"");
  }
  if (!entrypoint->IsText()) {
    return Fail("In \"main\", \"entrypoint\" must be a text, not " +
                std::string(KindName(*entrypoint)) + QuoteHint(*entrypoint));
  }
  // Reached by an entrypoint written as a pair of quotes; one left blank is null and was caught
  // above.
  if (entrypoint->AsText().empty()) return Fail("The main entrypoint cannot be empty string");
  return {};
}

// The optional keys that the push and the local runner read: null counts as absent.
Result<> VerifyOptionalKinds(const Value& config) {
  for (std::string_view key : {"name", "tag"}) {
    const Value* v = config.Find(std::string(key));
    if (v && !v->IsNull() && !v->IsText()) {
      return Fail(Quoted(key) + " must be a text, not " + std::string(KindName(*v)) +
                  QuoteHint(*v));
    }
  }
  for (std::string_view key : {"assets", "setup"}) {
    const Value* v = config.Find(std::string(key));
    if (!v || v->IsNull()) continue;
    if (!v->IsList()) {
      return Fail(Quoted(key) + " must be a list of texts, not " + std::string(KindName(*v)));
    }
    const Value::List& items = v->AsList();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsText()) {
        // Items are counted from 1 for the reader, so index 0 is shown as item 1.
        return Fail(Quoted(key) + " must be a list of texts; item " + std::to_string(i + 1) +
                    " is " + std::string(KindName(items[i])) + QuoteHint(items[i]));
      }
    }
  }
  return {};
}

}  // namespace

// kVariablePattern is only printed; the test itself is spelled out here, so a change to one needs
// the same change in the other.
Result<> VerifyVariableFormat(const std::string& variable) {
  bool matches = std::all_of(variable.begin(), variable.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (matches) return {};
  return Fail("Variable \"" + variable + "\" does not match required format " +
              std::string(kVariablePattern));
}

Result<> VerifyModelConfig(const Value& config) {
  if (!config.IsMap()) {
    return Fail("The model file must be a mapping of keys to values, not " +
                std::string(KindName(config)));
  }
  for (const auto& [key, value] : config.AsMap()) {
    // A key that is no text is refused whatever it spells; its text form serves the message only.
    std::string name = key.IsText() ? key.AsText() : ScalarText(key);
    if (!key.IsText() || !IsYAMLKey(name)) return Fail("Unknown key in YAML: \"" + name + "\"");
  }
  // This asks for presence alone, as Find returns a pointer for a null value too. It must run
  // before VerifySpace, VerifyImage and VerifyMain, which rely on it.
  for (const WhitelistEntry& entry : YAMLWhitelist) {
    if (entry.required && !config.Find(std::string(entry.name))) {
      return Fail("Required key " + std::string(entry.name) + " is not in YAML");
    }
  }
  if (auto ok = VerifySpace(config, "input_space", "Input"); !ok) return ok;
  if (auto ok = VerifySpace(config, "output_space", "Output"); !ok) return ok;
  if (auto ok = VerifyResources(config); !ok) return ok;
  if (auto ok = VerifyImage(config); !ok) return ok;
  if (auto ok = VerifyMain(config); !ok) return ok;
  return VerifyOptionalKinds(config);
}

std::vector<std::string> FillModelDefaults(Value& config) {
  std::vector<std::string> notices;
  if (!config.IsMap()) return notices;  // only a checked model file has defaults to fill in
  for (std::string_view key : {"assets", "setup"}) {
    const Value* v = config.Find(std::string(key));
    // Set may append and so move the entries, which leaves v dangling; each step therefore looks
    // its key up again.
    if (!v || v->IsNull()) config.Set(std::string(key), Value(Value::List{}));
  }
  const Value* resources = config.Find("resources");
  // Defaults replace a missing or null mapping as a whole: a file that gives only cpu gets no
  // memory entry.
  if (!resources || resources->IsNull()) {
    Value defaults(Value::Map{});
    for (const auto& [key, value] : DefaultResources) {
      defaults.Set(std::string(key), std::string(value));
    }
    // The notice has to be built before defaults is moved into the configuration.
    notices.push_back("Using default resource setting " + PlainText(defaults));
    config.Set("resources", std::move(defaults));
  }
  const Value* image = config.Find("image");
  // The name is copied out before Set overwrites the value that image points to. A second run
  // would turn nimbo/py3-tf into nimbo/nimbo/py3-tf.
  std::string name = image ? ScalarText(*image) : std::string();
  config.Set("image", std::string(kImagePrefix) + name);
  return notices;
}

}  // namespace nimbo
