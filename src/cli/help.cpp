/*
 * Builds the help texts as strings and prints nothing itself. AppHelp and CommandHelp write the
 * section headings and hand their options to OptionLines, which has OptionHelpLine turn each one
 * into a "left\tright" line. AlignedLines then splits those lines at the tab and pads them, as it
 * also does for the command list. The tab is thus only a separator between the two steps and does
 * not reach the finished text.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/parser.h"

namespace nimbo {
namespace {

constexpr std::string_view kIndent = "   ";
constexpr std::size_t kColumnGap = 2;

// Width on the terminal, counted in characters rather than bytes.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    // In UTF-8 every byte after the first of a character has the form 10xxxxxx, which the mask
    // turns into 0x80. "é" (0xC3 0xA9) therefore counts as 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// Lines of the form "left\tright", the left cells padded to one column two spaces wider than the
// widest of them; each line indented.
std::string AlignedLines(const std::vector<std::string>& lines) {
  // The cells are views into `lines`, so nothing is copied. Two passes are needed because the
  // column is known only after the last line.
  std::vector<std::pair<std::string_view, std::string_view>> cells;
  std::size_t column = 0;
  for (const std::string& line : lines) {
    std::string_view view = line;
    const auto tab = view.find('\t');
    const std::string_view left = view.substr(0, tab);
    const std::string_view right = tab == std::string_view::npos ? "" : view.substr(tab + 1);
    cells.emplace_back(left, right);
    column = std::max(column, DisplayWidth(left) + kColumnGap);
  }
  std::string out;
  for (const auto& [left, right] : cells) {
    out += kIndent;
    out += left;
    // `column` is at least every left cell's width plus the gap, so the subtraction cannot wrap.
    // Left cells of widths 2 and 12 give column 14 and get 12 and 2 spaces.
    out.append(column - DisplayWidth(left), ' ');
    out += right;
    out += '\n';
  }
  return out;
}

// The usage text with its back-quoted word (if any) unquoted, and that word as the placeholder.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    // A lone back quote has no partner, so the text stays as it is. "write to `FILE` now" gives
    // "FILE" and "write to FILE now".
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
    }
  }
  return {"", usage};
}

std::string OptionLines(const std::vector<Option>& options) {
  std::vector<std::string> lines;
  for (const Option& option : options) lines.push_back(OptionHelpLine(option));
  return AlignedLines(lines);
}

}  // namespace

std::string ShownUsage(const Option& option) { return UnquoteUsage(option.usage).second; }

std::string ValuePlaceholder(const Option& option) {
  std::string placeholder = UnquoteUsage(option.usage).first;
  return placeholder.empty() ? "value" : placeholder;
}

std::string OptionHelpLine(const Option& option) {
  const std::string usage = ShownUsage(option);
  const std::string placeholder = ValuePlaceholder(option);
  std::string line;
  // The name "output, o" with the usage "`FILE` to write" gives "--output FILE, -o FILE", a tab,
  // then "FILE to write".
  for (const std::string& name : option.Names()) {
    if (!line.empty()) line += ", ";
    line += name.size() == 1 ? "-" : "--";
    line += name;
    if (TakesValue(option)) line += " " + placeholder;
  }
  line += '\t';
  line += usage;
  if (TakesValue(option) && !option.value.empty()) {
    line += " (default: \"" + option.value + "\")";
  }
  return line;
}

std::string AppHelp(const App& app) {
  std::string out;
  out += "NAME:\n";
  out += std::string(kIndent) + app.name + " - " + app.usage + "\n";
  out += "\nUSAGE:\n";
  out += std::string(kIndent) + app.helpName +
         " [global options] command [command options] [arguments...]\n";
  out += "\nVERSION:\n";
  out += std::string(kIndent) + app.version + "\n";
  out += "\nCOMMANDS:\n";
  std::vector<std::string> lines;
  for (const Command& command : AllCommands(app)) {
    std::string names = command.name;
    if (!command.shortName.empty()) names += ", " + command.shortName;
    lines.push_back(names + "\t" + command.usage);
  }
  out += AlignedLines(lines);
  out += "\nGLOBAL OPTIONS:\n";
  out += OptionLines(AllGlobalOptions(app));
  out += app.helpFooter;
  return out;
}

std::string CommandHelp(const App& app, const Command& command) {
  const std::string fullName = app.helpName + " " + command.name;
  std::string out;
  out += "NAME:\n";
  out += std::string(kIndent) + fullName + " - " + command.usage + "\n";
  out += "\nUSAGE:\n";
  out += std::string(kIndent) + fullName;
  if (!command.options.empty()) out += " [command options]";
  out += " " + (command.argsUsage.empty() ? std::string("[arguments...]") : command.argsUsage);
  out += "\n";
  // The options listed are the command's own; the help switch that RunCommandLine adds while
  // parsing does not show here.
  if (!command.options.empty()) {
    out += "\nOPTIONS:\n";
    out += OptionLines(command.options);
  }
  return out;
}

}  // namespace nimbo
