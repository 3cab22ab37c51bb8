// A command's options bound to the fields of one struct, as git's parse-options binds each option
// to a variable: every row names the field its value goes to, so an action reads
// `options.detach` and a misspelt field, or a switch bound to a text, does not compile. The table
// stays data: the parser, the help and the completion scripts read its options (Options()).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace nimbo {

template <class Fields>
class OptionTable {
 public:
  using Span = std::optional<std::chrono::nanoseconds>;

  /// A text option: its field gets the value given, else `value`.
  OptionTable& Text(std::string Fields::*field, std::string name, std::string value,
                    std::string usage) {
    return Add(TextOption(std::move(name), std::move(value), std::move(usage)), field);
  }
  /// A text option whose value is the path of a file (completion offers file names).
  OptionTable& File(std::string Fields::*field, std::string name, std::string value,
                    std::string usage) {
    return Add(FileOption(std::move(name), std::move(value), std::move(usage)), field);
  }
  /// A switch: its field is true when given (false with "--name=false").
  OptionTable& Switch(bool Fields::*field, std::string name, std::string usage) {
    return Add(nimbo::Switch(std::move(name), std::move(usage)), field);
  }
  /// A text option that may be given again; its field holds every value, in the order given.
  OptionTable& TextList(std::vector<std::string> Fields::*field, std::string name,
                        std::string usage) {
    return Add(TextListOption(std::move(name), std::move(usage)), field);
  }
  /// Refuses the options named `one` and `other` (long names, both rows already added) on one
  /// command line.
  OptionTable& Excluding(const std::string& one, const std::string& other) {
    for (Row& row : rows_) {
      if (row.option.LongName() == one) row.option.excludes = other;
    }
    return *this;
  }
  /// A time span above zero; its field stays empty unless given.
  OptionTable& Duration(Span Fields::*field, std::string name, std::string usage) {
    return Add(DurationOption(std::move(name), std::move(usage)), field);
  }
  /// The field that gets the first positional argument (left empty when there is none); the
  /// command reads no other.
  OptionTable& FirstArgument(std::string Fields::*field) {
    firstArgument_ = field;
    return *this;
  }
  /// The rows in byte order of their names, as the help lists global options.
  OptionTable& SortedByName() {
    std::ranges::stable_sort(rows_, {}, [](const Row& row) { return row.option.name; });
    return *this;
  }

  /// The options in the order of the rows, for the parser, the help and completion.
  std::vector<Option> Options() const {
    std::vector<Option> options;
    for (const Row& row : rows_) options.push_back(row.option);
    return options;
  }

  /// The fields filled from what the parser read against Options(): each value in its row's
  /// field, the first positional argument in its field; every other field as `Fields{}` has it.
  Fields Fill(const ParsedOptions& parsed) const {
    Fields fields{};
    for (std::size_t i = 0; i < rows_.size() && i < parsed.values.size(); ++i) {
      rows_[i].store(fields, parsed.values[i]);
    }
    if (firstArgument_ != nullptr && !parsed.args.empty()) {
      fields.*firstArgument_ = parsed.args.front();
    }
    return fields;
  }

 private:
  struct Row {
    Option option;
    std::function<void(Fields&, const OptionValue&)> store;
  };

  // The parser reads each option by its kind, and each kind is bound to a field of its type
  // above: a text to a string, a switch to a bool, a duration to a span.
  template <class Value>
  OptionTable& Add(Option option, Value Fields::*field) {
    rows_.push_back(Row{std::move(option), [field](Fields& fields, const OptionValue& value) {
                          fields.*field = std::get<Value>(value);
                        }});
    return *this;
  }

  std::vector<Row> rows_;
  std::string Fields::*firstArgument_ = nullptr;
};

}  // namespace nimbo
