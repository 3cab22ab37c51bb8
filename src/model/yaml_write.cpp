// Writing model files: a Value emitted through libyaml, texts quoted where a reader would take
// them for another kind (model/yaml_scalar.h).
#include <yaml.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "model/yaml.h"

namespace nimbo {
namespace {

// Move-only owner of a libyaml emitter writing into a string.
class Emitter {
 public:
  // libyaml keeps the address of out_, so the object must stay in place while it emits; deleting
  // the copy operations leaves it without a move as well. If initialisation fails, ok_ stays
  // false, which stops Document and keeps the destructor from deleting an emitter that was not set
  // up.
  Emitter() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_width(&emitter_, -1);  // never fold long texts across lines
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Events go out in the order libyaml demands: stream start, document start, one root node,
  // document end, stream end. The first failure is returned and the partial text is dropped. An
  // Emitter serves one document, because success ends the stream and moves out_ away.
  Result<std::string> Document(const Value& root) {
    if (!ok_) return Fail("yaml: out of memory");
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (auto r = Emit(&event); !r) return std::unexpected(r.error());
    // The last argument marks the start as implicit, so no "---" is asked for; the end event does
    // the same for "...".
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
  static int Write(void* data, unsigned char* buffer, std::size_t size) {
    // The size must be passed on, as libyaml's buffer is not a terminated string. Returning 1
    // reports success; 0 would make the emit fail.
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
    // The explicit length keeps a NUL inside the text from cutting it short, and its cast to int
    // relies on Node having refused longer texts. The two 1s let the tag be left out in plain and
    // in quoted form.
    if (!yaml_scalar_event_initialize(
            &event, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), 1, 1, style)) {
      return Fail("yaml: cannot write a text that is not valid UTF-8");
    }
    return Emit(&event);
  }

  Result<> Node(const Value& value, std::size_t depth) {
    // The root has depth 0, and items, keys and values lie one deeper than their container. A node
    // exactly at the limit is still written; the check also bounds the recursion.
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
        return Scalar(FloatScalarText(value.AsFloat()), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Text:
        if (value.AsText().size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
          return Fail("yaml: text too long to write");
        }
        // The text "no" gets double quotes, or it would read back as false. Otherwise libyaml
        // chooses, and quotes by itself where plain style would break the syntax, as in "a: b".
        return Scalar(value.AsText(), TextNeedsQuotes(value.AsText())
                                          ? YAML_DOUBLE_QUOTED_SCALAR_STYLE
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
        // Positions are sorted because the map is const: if KeyLess puts a before b, entries
        // stored as b, a give the order 1, 0. The stable sort leaves keys that compare equal in
        // their stored order.
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&map](std::size_t a, std::size_t b) {
          return KeyLess(map[a].first, map[b].first);
        });
        yaml_event_t event;
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (auto r = Emit(&event); !r) return r;
        for (std::size_t i : order) {
          // libyaml tells keys from values by their alternation alone, so each key must be
          // followed at once by its value. Keys pass through Node too, which quotes a text key
          // such as "on".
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

Result<std::string> SaveYAMLToString(const Value& config) { return Emitter().Document(config); }

}  // namespace nimbo
