/*
 * Reads YAML text into a Value and writes a Value back as YAML, both through libyaml. For loading,
 * Builder pulls parser events one by one, keeps a stack of the open lists and mappings, and hands
 * each finished node to its parent until the stream ends. For saving, Emitter walks the Value
 * recursively and sends events whose output is gathered in a string. The two sides meet in
 * ResolvePlainScalar: it gives unquoted scalars their kind on loading, and the writer asks it
 * which texts need quotes to stay texts. Each Builder or Emitter serves one document.
 */
#include "model/yaml.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <vector>

#include "util/os_error.h"

namespace nimbo {
namespace {

// The empty text is in the list, so a key with nothing after it loads as null. A quoted empty text
// is not resolved and stays a text.
constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
// Only these spellings count: an unquoted y or On is a boolean, while yES stays a text.
constexpr std::array<std::string_view, 11> kTrueWords = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
// Compared after the sign is taken off, so -.inf needs no entry of its own.
constexpr std::array<std::string_view, 3> kInfWords = {".inf", ".Inf", ".INF"};
// Compared with the sign still on, so -.nan stays a text.
constexpr std::array<std::string_view, 3> kNanWords = {".nan", ".NaN", ".NAN"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The range test serves bases up to 10: base 8 takes 0 to 7, base 2 takes 0 and 1. The cast is
// needed because isxdigit is undefined for negative char values.
bool IsDigitOf(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < '0' + base;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Integers: [-+]? then 0b binary, 0x hex, 0 octal or decimal, "_" allowed between digits.
// A number beyond 64 bits stays text, so nothing written in the file is silently changed.
std::optional<std::int64_t> ResolveInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits = s;
  // The prefixes are lower case only. 0X1F goes on to the octal branch, where X is no digit, and
  // ends up as a text.
  if (s.starts_with("0b")) {
    base = 2;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (s[0] == '0' && s.size() > 1) {
    base = 8;
    digits = s.substr(1);
  } else if (!IsDigit(s[0])) {
    return std::nullopt;
  }
  std::string clean;
  for (char c : digits) {
    // Underscores are skipped wherever they stand among the digits, the end included: 1_000 and
    // 1000_ are both 1000.
    if (c == '_') continue;
    if (!IsDigitOf(c, base)) return std::nullopt;
    clean.push_back(c);
  }
  if (clean.empty()) {
    if (base != 8) return std::nullopt;  // "0x" and "0b" alone are no numbers; "0_" is zero
    clean = "0";
  }
  // Read unsigned and without the sign, because the magnitude of the smallest 64-bit integer,
  // 9223372036854775808, is one more than the signed type can hold.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), magnitude, base);
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Returned directly, since negating this magnitude as a signed number would overflow.
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Floats: [-+]? digits with "_", a point and/or an exponent (at least one of the two), or the
// spellings of infinity and not-a-number.
std::optional<double> ResolveFloat(std::string_view s) {
  if (OneOf(kNanWords, s)) return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view unsigned_part = s;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (OneOf(kInfWords, unsigned_part)) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A plus is left out of the cleaned text because from_chars does not accept one in front;
  // underscores are dropped below for the same reason. 1_0.5e3 becomes 10.5e3 and gives 10500.
  std::string clean = negative ? "-" : "";
  std::size_t i = 0;
  const std::size_t n = unsigned_part.size();
  bool digits = false, point = false, exponent = false;
  // A text such as _1.5 is not a number, though underscores after the first digit are allowed.
  if (i < n && unsigned_part[i] == '_') return std::nullopt;
  for (; i < n && (IsDigit(unsigned_part[i]) || unsigned_part[i] == '_'); ++i) {
    if (unsigned_part[i] == '_') continue;
    clean.push_back(unsigned_part[i]);
    digits = true;
  }
  if (i < n && unsigned_part[i] == '.') {
    point = true;
    clean.push_back('.');
    for (++i; i < n && (IsDigit(unsigned_part[i]) || unsigned_part[i] == '_'); ++i) {
      if (unsigned_part[i] == '_') continue;
      clean.push_back(unsigned_part[i]);
      digits = true;
    }
  }
  // A digit on one side of the point is enough: "5." and ".5" pass, a lone "." does not.
  if (!digits) return std::nullopt;
  if (i < n && (unsigned_part[i] == 'e' || unsigned_part[i] == 'E')) {
    exponent = true;
    clean.push_back('e');
    ++i;
    if (i < n && (unsigned_part[i] == '+' || unsigned_part[i] == '-'))
      clean.push_back(unsigned_part[i++]);
    std::size_t first = i;
    // Underscores are not taken in the exponent, so 1e1_0 stops before the end and stays a text.
    for (; i < n && IsDigit(unsigned_part[i]); ++i) clean.push_back(unsigned_part[i]);
    if (i == first) return std::nullopt;
  }
  // Digits alone are refused. An integer too large for ResolveInt also arrives here, and turning
  // it into a double would lose digits.
  if (i != n || (!point && !exponent)) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity or zero, as every reader of numbers rounds them.
    d = std::strtod(clean.c_str(), nullptr);
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return d;
}

// Texts that our resolver keeps as text but that other YAML readers (YAML 1.2, timestamps,
// sexagesimal numbers, merge keys, other capitalisations) may read as something else. Quoting
// them costs nothing and keeps the service's reading of the text the same as ours.
bool OtherReadersMayResolve(std::string_view text) {
  if (text == "<<" || text == "=") return true;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (OneOf(kNullWords, lower) || OneOf(kTrueWords, lower) || OneOf(kFalseWords, lower)) {
    return true;
  }
  std::string_view rest = lower;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".nan") return true;
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return false;
  // This errs on the side of quoting: 12:30 and 1.2.3 match although neither is a number here. "3
  // apples" does not match, because p is not among the characters.
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') ||
           std::string_view("xo_.:+- tz").find(c) != std::string_view::npos;
  });
}

// The first test guards this program's own reading, the second that of others: "no" would load as
// a boolean here, while 12:30 would not but is quoted all the same.
bool NeedsQuotes(std::string_view text) {
  return !ResolvePlainScalar(text).IsText() || OtherReadersMayResolve(text);
}

// A float in a form that every YAML 1.1 reader takes as a float and that reads back as the same
// double: the shortest round-trip digits, always with a point.
std::string YAMLFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  std::size_t e = text.find('e');
  // The point goes before an exponent if there is one: 3 becomes 3.0 and 1e+20 becomes 1.0e+20.
  // Without it, ResolvePlainScalar would read 3 back as an integer.
  if (text.find('.') == std::string::npos) {
    text.insert(e == std::string::npos ? text.size() : e, ".0");
  }
  return text;
}

std::string Position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string At(const yaml_mark_t& mark) { return "yaml: " + Position(mark) + ": "; }

std::string ParserError(const yaml_parser_t& parser) {
  std::string problem = parser.problem ? parser.problem : "unknown problem";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    // An error in decoding the input has a byte offset instead of a line and column; a problem
    // value of -1 means that there is no offending value to show.
    case YAML_READER_ERROR: {
      std::string text = "yaml: " + problem + " at byte " + std::to_string(parser.problem_offset);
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
  // The start of the enclosing construct is added only if it lies elsewhere; otherwise the message
  // would name the same place twice.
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
  // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the parser.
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
  // Neither copying nor moving is possible: two objects would free the same libyaml buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// A single slot that is reused for each event. Parse frees the previous event first, so tags,
// anchors and scalar bytes taken from it are valid only until the next call; whatever is kept
// longer must be copied.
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
    Reset();
    // A failed parse leaves live_ false, so the destructor has nothing to free.
    live_ = yaml_parser_parse(parser, &event_) != 0;
    return live_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

// A null pointer becomes an empty view, which callers treat as no tag. The view borrows the
// event's memory.
std::string_view TagOf(const yaml_char_t* tag) {
  return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
}

// libyaml expands the shorthand !!int to this prefix followed by int.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Builds the document from parser events, one stack frame per open list or mapping.
class Builder {
 public:
  Result<Value> Run(std::string_view text) {
    Parser parser(text);
    if (!parser.ok()) return Fail("yaml: out of memory");
    Event event;
    // The loop ends only by a return: at an error, or at the stream end event that the parser
    // sends last.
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
          // A list or mapping is entered in anchors_ only once it has ended, so an alias inside it
          // cannot refer to it and no value can contain itself.
          auto found = anchors_.find(name);
          if (found == anchors_.end()) return Fail(At(mark) + "unknown anchor \"" + name + "\"");
          const Anchor& anchor = found->second;
          // Counts the values that aliases add over the whole document, before they are copied. A
          // list of ten scalars has 11 nodes, so ten aliases to it add 110. Without a limit,
          // anchors made of aliases to other anchors could grow exponentially from a short text.
          expanded_ += anchor.nodes;
          if (expanded_ > kMaxAliasExpansion) {
            return Fail(At(mark) + "aliases expand to more than " +
                        std::to_string(kMaxAliasExpansion) + " values");
          }
          // The written text goes along for a scalar because the alias may stand as a top-level
          // key, where Add needs it.
          if (auto added =
                  Add(anchor.value, anchor.nodes, mark, anchor.scalar ? &anchor.raw : nullptr);
              !added) {
            return std::unexpected(added.error());
          }
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& scalar = event->data.scalar;
          // The length is passed because a quoted scalar may contain a zero byte.
          std::string raw(reinterpret_cast<const char*>(scalar.value), scalar.length);
          auto value =
              ScalarValue(raw, TagOf(scalar.tag), scalar.style == YAML_PLAIN_SCALAR_STYLE, mark);
          if (!value) return std::unexpected(value.error());
          if (scalar.anchor) {
            // The anchor's copy has to be taken before the value is moved into Add.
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
          // A container may have no tag, the bare "!" or the tag of its own kind: !!seq is
          // accepted on a list, !!map on a list is not.
          if (!tag.empty() && tag != "!" &&
              !(tag.starts_with(kTagPrefix) && tag.substr(kTagPrefix.size()) == own_tag)) {
            return Fail(At(mark) + "unsupported tag " + std::string(tag));
          }
          // The new container is not on the stack yet, so exactly kMaxYAMLDepth of them may be
          // open at once.
          if (stack_.size() >= kMaxYAMLDepth) {
            return Fail(At(mark) + "nesting deeper than " + std::to_string(kMaxYAMLDepth) +
                        " levels");
          }
          Frame frame;
          frame.value = is_map ? Value(Value::Map{}) : Value(Value::List{});
          frame.is_map = is_map;
          // Must be worked out before the push below, as only the outermost container finds the
          // stack empty.
          frame.top_level = is_map && stack_.empty();
          frame.anchor = anchor ? reinterpret_cast<const char*>(anchor) : "";
          frame.start = mark;
          stack_.push_back(std::move(frame));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // Taken off the stack before Add runs, so that Add finds the parent on top, or an empty
          // stack when this is the whole document. The parser pairs start and end events, so there
          // is a frame to take.
          Frame frame = std::move(stack_.back());
          stack_.pop_back();
          if (!frame.anchor.empty()) {
            anchors_[frame.anchor] = Anchor{frame.value, frame.nodes, false, {}};
          }
          // Passes the mark of the opening, so a message about the container points to where it
          // begins.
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
    // Set between a key and its value; this is how Add tells which of the two comes next.
    std::optional<Value> key;
    // The keys so far and their places, for reporting duplicates. KeyLess decides what is equal: 8
    // and 010 are one key, 1 and 1.0 are two.
    std::map<Value, yaml_mark_t, KeyOrder> seen;
    std::string anchor;
    // Counts the container itself and everything below it; an alias is charged this number.
    std::size_t nodes = 1;
    yaml_mark_t start{};
  };
  struct Anchor {
    Value value;
    std::size_t nodes = 1;
    bool scalar = false;
    // The scalar as written; filled only when scalar is true.
    std::string raw;
  };

  static Result<Value> ScalarValue(const std::string& raw, std::string_view tag, bool plain,
                                   const yaml_mark_t& mark) {
    // Quoting decides here: 12 becomes an integer, "12" stays a text.
    if (tag.empty()) return plain ? ResolvePlainScalar(raw) : Value(raw);
    if (tag == "!") return Value(raw);
    if (!tag.starts_with(kTagPrefix)) return Fail(At(mark) + "unsupported tag " + std::string(tag));
    std::string_view kind = tag.substr(kTagPrefix.size());
    if (kind == "str") return Value(raw);
    Value resolved = ResolvePlainScalar(raw);
    // An explicit tag resolves a quoted scalar too, so !!int "12" is the integer 12. It does not
    // force a conversion, so !!int 1.5 is refused; the one widening is integer to float, where
    // !!float 1 gives 1.0.
    bool fits = (kind == "null" && resolved.IsNull()) || (kind == "bool" && resolved.IsBool()) ||
                (kind == "int" && resolved.IsInt()) ||
                (kind == "float" && (resolved.IsFloat() || resolved.IsInt()));
    // Tested before fits, which is false for an unknown kind as well, so that such a tag gets its
    // own message.
    if (kind != "null" && kind != "bool" && kind != "int" && kind != "float") {
      return Fail(At(mark) + "unsupported tag " + std::string(tag));
    }
    if (!fits) return Fail(At(mark) + "cannot read \"" + raw + "\" as !!" + std::string(kind));
    if (kind == "float" && resolved.IsInt()) return Value(static_cast<double>(resolved.AsInt()));
    return resolved;
  }

  // Hands a finished node to the open list or mapping, or makes it the document.
  Result<> Add(Value value, std::size_t nodes, const yaml_mark_t& mark, const std::string* raw) {
    // With no container open, the node is the document itself: a lone scalar, or the outermost
    // container that has just closed.
    if (stack_.empty()) {
      root_ = std::move(value);
      root_mark_ = mark;
      return {};
    }
    Frame& frame = stack_.back();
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
    // KeyLess orders containers by size alone, so two different lists of equal length would pass
    // for the same key.
    if (!value.IsScalar()) {
      return Fail(At(mark) + "a mapping key must be a scalar, not " + std::string(KindName(value)));
    }
    if (frame.top_level) {
      // Top-level keys are names: the text as written, whatever it looks like.
      if (value.IsNull()) {
        // raw is not null here: callers leave it out only for lists and mappings, which were
        // refused above.
        return Fail(At(mark) + "the top-level key \"" + *raw +
                    "\" is null (write it in quotes if it is meant as a name)");
      }
      // A top-level key written as on is thus the text "on", not true, and reaches the key check
      // under its own name.
      value = Value(*raw);
    }
    // A repeated key leaves the existing entry in place, so where gives the position of the first
    // one. The set takes a copy, because value is still needed as the pending key.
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
  // Remains null when the document holds no node, which Finish turns into an empty mapping.
  Value root_;
  yaml_mark_t root_mark_{};
};

// Move-only owner of a libyaml emitter writing into a string.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    // libyaml keeps the address of out_, so the emitter object has to stay where it was built.
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    // Without this, characters beyond ASCII would be written as escapes.
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_width(&emitter_, -1);  // never fold long texts across lines
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // The events must come in this order, with exactly one root node between the document's start
  // and end. The closing events flush libyaml's buffer, so out_ is complete only after the last
  // Emit.
  Result<std::string> Document(const Value& root) {
    if (!ok_) return Fail("yaml: out of memory");
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (auto r = Emit(&event); !r) return std::unexpected(r.error());
    // The final 1 marks the document start as implicit, so no "---" line is asked for.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (auto r = Emit(&event); !r) return std::unexpected(r.error());
    if (auto r = Node(root, 0); !r) return std::unexpected(r.error());
    yaml_document_end_event_initialize(&event, 1);
    if (auto r = Emit(&event); !r) return std::unexpected(r.error());
    yaml_stream_end_event_initialize(&event);
    if (auto r = Emit(&event); !r) return std::unexpected(r.error());
    return std::move(out_);
  }

 private:
  // Called by libyaml whenever its buffer is flushed, possibly several times per document;
  // returning 0 would make the emit fail.
  static int Write(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // libyaml frees the event's content whether or not the emit succeeds.
  Result<> Emit(yaml_event_t* event) {
    if (!yaml_emitter_emit(&emitter_, event)) {
      return Fail(std::string("yaml: ") + (emitter_.problem ? emitter_.problem : "cannot write"));
    }
    return {};
  }

  Result<> Scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // libyaml checks and copies the text here without changing it, so the const_cast only
    // satisfies the C signature. The two flags of 1 mark the tag as implied, so none is written.
    if (!yaml_scalar_event_initialize(
            &event, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), 1, 1, style)) {
      return Fail("yaml: cannot write a text that is not valid UTF-8");
    }
    return Emit(&event);
  }

  Result<> Node(const Value& value, std::size_t depth) {
    // Bounds the recursion for values built in code as well, which have not passed the loader's
    // limit. The root has depth 0.
    if (depth > kMaxYAMLDepth) {
      return Fail("yaml: nesting deeper than " + std::to_string(kMaxYAMLDepth) + " levels");
    }
    switch (value.kind()) {
      case Value::Kind::Null:
        return Scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Bool:
        return Scalar(value.AsBool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Int:
        return Scalar(std::to_string(value.AsInt()), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Float:
        return Scalar(YAMLFloat(value.AsFloat()), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Text:
        // Scalar casts the length to int, the type libyaml takes, and a longer text would not
        // survive that cast.
        if (value.AsText().size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
          return Fail("yaml: text too long to write");
        }
        // Quotes are forced only where a bare text could be read as another kind; otherwise
        // libyaml chooses the style.
        return Scalar(value.AsText(), NeedsQuotes(value.AsText()) ? YAML_DOUBLE_QUOTED_SCALAR_STYLE
                                                                  : YAML_ANY_SCALAR_STYLE);
      case Value::Kind::List: {
        yaml_event_t event;
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        if (auto r = Emit(&event); !r) return r;
        for (const Value& item : value.AsList()) {
          if (auto r = Node(item, depth + 1); !r) return r;
        }
        yaml_sequence_end_event_initialize(&event);
        return Emit(&event);
      }
      case Value::Kind::Map: {
        const Value::Map& map = value.AsMap();
        // Sorted keys: the text does not depend on the order in which the mapping was filled.
        std::vector<std::size_t> order(map.size());
        // Positions are sorted instead of entries, which leaves the mapping untouched and copies
        // no values: for the keys b, a the order becomes 1, 0.
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&map](std::size_t a, std::size_t b) {
          return KeyLess(map[a].first, map[b].first);
        });
        yaml_event_t event;
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (auto r = Emit(&event); !r) return r;
        for (std::size_t i : order) {
          // libyaml takes the nodes inside a mapping alternately as key and value, so each key
          // must be followed at once by its value.
          if (auto r = Node(map[i].first, depth + 1); !r) return r;
          if (auto r = Node(map[i].second, depth + 1); !r) return r;
        }
        yaml_mapping_end_event_initialize(&event);
        return Emit(&event);
      }
    }
    return {};
  }

  yaml_emitter_t emitter_{};
  std::string out_;
  bool ok_ = false;
};

}  // namespace

// The order of the tests settles the kind: words first, then integers, then floats, and whatever
// is left is a text. 10 is an integer, 1.0 a float and 1.0.0 a text.
Value ResolvePlainScalar(std::string_view text) {
  if (OneOf(kNullWords, text)) return Value();
  if (OneOf(kTrueWords, text)) return Value(true);
  if (OneOf(kFalseWords, text)) return Value(false);
  if (auto i = ResolveInt(text)) return Value(*i);
  if (auto d = ResolveFloat(text)) return Value(*d);
  return Value(std::string(text));
}

// Each call needs a fresh Builder, since its anchors, counters and root are not reset between
// runs.
Result<Value> LoadYAMLFromString(std::string_view text) { return Builder().Run(text); }

Result<Value> LoadYAML(const std::string& yamlPath) {
  int fd = ::open(yamlPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", yamlPath, errno));
  // Closes the file on every way out. It holds the address of fd, so fd has to be declared before
  // it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the call before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // The message takes errno before closer runs, as close may change it.
    if (n < 0) return Fail(PathError("read", yamlPath, errno));
    if (n == 0) break;
    // A read may return less than the buffer holds, so only n bytes are taken; the end of the file
    // is a read of 0, not a short one.
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return LoadYAMLFromString(text);
}

Result<std::string> SaveYAMLToString(const Value& config) { return Emitter().Document(config); }

}  // namespace nimbo
