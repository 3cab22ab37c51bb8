// Reading model files: libyaml's parser events built into a Value, plain scalars resolved by
// model/yaml_scalar.h.
#include <fcntl.h>
#include <yaml.h>

#include <cerrno>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/yaml.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {
namespace {

std::string Position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string At(const yaml_mark_t& mark) { return "yaml: " + Position(mark) + ": "; }

std::string ParserError(const yaml_parser_t& parser) {
  std::string problem = parser.problem ? parser.problem : "unknown problem";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    // Reader errors concern the raw bytes, so they are located by byte offset instead of by mark.
    case YAML_READER_ERROR: {
      std::string text = "yaml: " + problem + " at byte " + std::to_string(parser.problem_offset);
      // libyaml sets problem_value to -1 when there is no single offending value to show.
      // Otherwise it is appended in hex, 1 becoming " (#x1)".
      if (parser.problem_value != -1) {
        std::ostringstream hex;
        hex << std::hex << parser.problem_value;
        text += " (#x" + hex.str() + ")";
      }
      return text;
    }
    default:
      break;
  }
  std::string text = At(parser.problem_mark) + problem;
  // The context names the construct being parsed when the error hit. It is added only if it starts
  // somewhere other than the problem, since otherwise the message would give the same position
  // twice.
  if (parser.context && (parser.context_mark.line != parser.problem_mark.line ||
                         parser.context_mark.column != parser.problem_mark.column)) {
    text += " (" + std::string(parser.context) + " that starts at " +
            Position(parser.context_mark) + ")";
  }
  return text;
}

// Move-only owners of libyaml's C objects.
class Parser {
 public:
  // libyaml keeps a pointer to the input instead of copying it, so the text must outlive this
  // object.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  // An initialized parser with string input holds a pointer to itself, so it must stay at one
  // address. Deleting the copy operations also suppresses the implicit moves.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Holds one libyaml event at a time. Tags, anchors, scalar text and references to marks all point
// into it, so whatever is needed after the next Parse must be copied first.
class Event {
 public:
  Event() = default;
  ~Event() { Reset(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Reset() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }
  bool Parse(yaml_parser_t* parser) {
    // yaml_parser_parse overwrites the event without freeing it, so the previous one has to be
    // released here or its strings leak.
    Reset();
    live_ = yaml_parser_parse(parser, &event_) != 0;
    return live_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

// Gives an empty view for a null pointer, so callers can test empty() for "no tag". The view
// borrows the event's memory.
std::string_view TagOf(const yaml_char_t* tag) {
  return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Builds the document from parser events, one stack frame per open list or mapping.
class Builder {
 public:
  Result<Value> Run(std::string_view text) {
    Parser parser(text);
    if (!parser.ok()) return Fail("yaml: out of memory");
    Event event;
    for (;;) {
      if (!event.Parse(parser.get())) return Fail(ParserError(*parser.get()));
      const yaml_mark_t& mark = event->start_mark;
      switch (event->type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          // A second document would be dropped without a word; refuse it instead.
          if (documents_++ > 0) return Fail(At(mark) + "the file holds more than one document");
          break;
        case YAML_STREAM_END_EVENT:
          return Finish();
        case YAML_ALIAS_EVENT: {
          auto name = std::string(TagOf(event->data.alias.anchor));
          auto found = anchors_.find(name);
          if (found == anchors_.end()) return Fail(At(mark) + "unknown anchor \"" + name + "\"");
          const Anchor& anchor = found->second;
          // Counted before copying, so an oversized expansion is refused without being built. The
          // total runs over the whole document: an anchored list of three scalars counts 4 per
          // alias, so 25000 aliases reach the limit exactly and one more fails.
          expanded_ += anchor.nodes;
          if (expanded_ > kMaxAliasExpansion) {
            return Fail(At(mark) + "aliases expand to more than " +
                        std::to_string(kMaxAliasExpansion) + " values");
          }
          // The written text goes along only for scalars, so that an alias used as a top-level key
          // gets the anchored scalar's text.
          if (auto added =
                  Add(anchor.value, anchor.nodes, mark, anchor.scalar ? &anchor.raw : nullptr);
              !added) {
            return std::unexpected(added.error());
          }
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& scalar = event->data.scalar;
          // Built with the explicit length because a quoted scalar may contain a NUL character.
          std::string raw(reinterpret_cast<const char*>(scalar.value), scalar.length);
          auto value =
              ScalarValue(raw, TagOf(scalar.tag), scalar.style == YAML_PLAIN_SCALAR_STYLE, mark);
          if (!value) return std::unexpected(value.error());
          if (scalar.anchor) {
            // Assignment replaces an earlier anchor of the same name, so an alias refers to the
            // latest definition before it. The value is copied here because the Add below moves it
            // away.
            anchors_[reinterpret_cast<const char*>(scalar.anchor)] = Anchor{*value, 1, true, raw};
          }
          if (auto added = Add(std::move(*value), 1, mark, &raw); !added) {
            return std::unexpected(added.error());
          }
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool is_map = event->type == YAML_MAPPING_START_EVENT;
          std::string_view tag =
              TagOf(is_map ? event->data.mapping_start.tag : event->data.sequence_start.tag);
          const yaml_char_t* anchor =
              is_map ? event->data.mapping_start.anchor : event->data.sequence_start.anchor;
          std::string_view own_tag = is_map ? "map" : "seq";
          // A collection may carry no tag, the bare "!", or the standard tag of its own kind;
          // !!map on a list is refused.
          if (!tag.empty() && tag != "!" &&
              !(tag.starts_with(kTagPrefix) && tag.substr(kTagPrefix.size()) == own_tag)) {
            return Fail(At(mark) + "unsupported tag " + std::string(tag));
          }
          // Tested before the push: 512 open collections are allowed and the 513th is refused.
          if (stack_.size() >= kMaxYAMLDepth) {
            return Fail(At(mark) + "nesting deeper than " + std::to_string(kMaxYAMLDepth) +
                        " levels");
          }
          Frame frame;
          frame.value = is_map ? Value(Value::Map{}) : Value(Value::List{});
          frame.is_map = is_map;
          frame.top_level = is_map && stack_.empty();
          frame.anchor = anchor ? reinterpret_cast<const char*>(anchor) : "";
          // Copied, since mark refers into the event. Add later uses it to report where the
          // collection began, not where it ended.
          frame.start = mark;
          stack_.push_back(std::move(frame));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame must leave the stack before Add runs, because Add attaches the value to
          // whatever is on top, which is now the parent.
          Frame frame = std::move(stack_.back());
          stack_.pop_back();
          // Registered only once the collection is complete, so an alias inside it cannot refer to
          // the collection itself and no cycle can form.
          if (!frame.anchor.empty()) {
            anchors_[frame.anchor] = Anchor{frame.value, frame.nodes, false, {}};
          }
          if (auto added = Add(std::move(frame.value), frame.nodes, frame.start, nullptr); !added) {
            return std::unexpected(added.error());
          }
          break;
        }
      }
    }
  }

 private:
  struct Frame {
    Value value;
    bool is_map = false;
    bool top_level = false;
    // Set between a mapping's key and its value; while empty, the next node is taken as a key.
    std::optional<Value> key;
    std::map<Value, yaml_mark_t, KeyOrder> seen;
    std::string anchor;
    // Starts at 1 for the collection itself. Add then adds each child's count, aliased copies
    // included, so nested aliases are charged at full size.
    std::size_t nodes = 1;
    yaml_mark_t start{};
  };
  struct Anchor {
    Value value;
    std::size_t nodes = 1;
    // Tells whether raw is meaningful; an empty raw alone could also be an empty scalar.
    bool scalar = false;
    std::string raw;
  };

  static Result<Value> ScalarValue(const std::string& raw, std::string_view tag, bool plain,
                                   const yaml_mark_t& mark) {
    if (tag.empty()) return plain ? ResolvePlainScalar(raw) : Value(raw);
    if (tag == "!") return Value(raw);
    if (!tag.starts_with(kTagPrefix)) return Fail(At(mark) + "unsupported tag " + std::string(tag));
    std::string_view kind = tag.substr(kTagPrefix.size());
    if (kind == "str") return Value(raw);
    Value resolved = ResolvePlainScalar(raw);
    bool fits = (kind == "null" && resolved.IsNull()) || (kind == "bool" && resolved.IsBool()) ||
                (kind == "int" && resolved.IsInt()) ||
                (kind == "float" && (resolved.IsFloat() || resolved.IsInt()));
    // Decided before fits is consulted, so an unknown kind is reported as an unsupported tag and
    // not as unreadable text.
    if (kind != "null" && kind != "bool" && kind != "int" && kind != "float") {
      return Fail(At(mark) + "unsupported tag " + std::string(tag));
    }
    if (!fits) return Fail(At(mark) + "cannot read \"" + raw + "\" as !!" + std::string(kind));
    // An integer is accepted under !!float and converted, so !!float 3 becomes 3.0.
    if (kind == "float" && resolved.IsInt()) return Value(static_cast<double>(resolved.AsInt()));
    return resolved;
  }

  // Hands a finished node to the open list or mapping, or makes it the document.
  Result<> Add(Value value, std::size_t nodes, const yaml_mark_t& mark, const std::string* raw) {
    // With nothing open, the node is the document itself. Its mark is kept for the error in
    // Finish.
    if (stack_.empty()) {
      root_ = std::move(value);
      root_mark_ = mark;
      return {};
    }
    Frame& frame = stack_.back();
    // Keys and values both count, so {a: 1} comes to 3 nodes.
    frame.nodes += nodes;
    if (!frame.is_map) {
      frame.value.AsList().push_back(std::move(value));
      return {};
    }
    if (frame.key) {
      frame.value.AsMap().emplace_back(std::move(*frame.key), std::move(value));
      frame.key.reset();
      return {};
    }
    if (!value.IsScalar()) {
      return Fail(At(mark) + "a mapping key must be a scalar, not " + std::string(KindName(value)));
    }
    if (frame.top_level) {
      // Top-level keys are names: the text as written, whatever it looks like.
      if (value.IsNull()) {
        return Fail(At(mark) + "the top-level key \"" + *raw +
                    "\" is null (write it in quotes if it is meant as a name)");
      }
      // Replaced before the duplicate check, so at top level 12 and "12" are the same key and
      // collide.
      value = Value(*raw);
    }
    // emplace copies the key, leaving value free to be moved below, and keeps the first entry on a
    // clash, so where gives the earlier position.
    auto [where, inserted] = frame.seen.emplace(value, mark);
    if (!inserted) {
      std::string shown = raw ? *raw : std::string(KindName(value));
      return Fail(At(mark) + "mapping key \"" + shown + "\" already defined at " +
                  Position(where->second));
    }
    frame.key = std::move(value);
    return {};
  }

  Result<Value> Finish() {
    // An empty file, a file of comments and an empty document all mean an empty mapping.
    if (root_.IsNull()) return Value(Value::Map{});
    if (!root_.IsMap()) {
      return Fail(At(root_mark_) + "the top level must be a mapping of keys to values, not " +
                  std::string(KindName(root_)));
    }
    return std::move(root_);
  }

  std::vector<Frame> stack_;
  std::map<std::string, Anchor> anchors_;
  std::size_t expanded_ = 0;
  int documents_ = 0;
  Value root_;
  yaml_mark_t root_mark_{};
};

}  // namespace

// The builder's stack, anchors and counters are never reset, so each text needs a fresh one.
Result<Value> LoadYAMLFromString(std::string_view text) { return Builder().Run(text); }

Result<Value> LoadYAML(const std::string& yamlPath) {
  FileDescriptor file(::open(yamlPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Fail(PathError("open", yamlPath, errno));
  Result<std::string> text = ReadAll(file.get(), yamlPath);
  if (!text) return std::unexpected(text.error());
  return LoadYAMLFromString(*text);
}

}  // namespace nimbo
