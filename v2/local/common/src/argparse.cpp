#include "common/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/pyvalue.h"
#include "base/utf8.h"

namespace zorvela::argparse {

namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Length in code points, as Python's len() of the decoded text.
int u8len(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first n code points of s, in bytes.
std::size_t u8prefix(const std::string& s, int n) {
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool is_letter(char c) {  // [^\d\W]: word characters but digits
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalpha(u) || c == '_';
}
bool is_word(char c) { return is_letter(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool is_word_punct(char c) { return is_word(c) || std::strchr("!\"'&.,?", c) != nullptr; }

// textwrap's chunks of white-space-collapsed text: runs of spaces, and words
// cut after the hyphens of hyphenated words and around em-dashes ("--").
std::vector<std::string> chunks_of(const std::string& text) {
  std::vector<std::string> chunks;
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    if (text[i] == ' ') {
      while (i < n && text[i] == ' ') ++i;
      chunks.push_back(text.substr(start, i - start));
      continue;
    }
    if (text[i] == '-' && start > 0 && is_word_punct(text[start - 1])) {
      std::size_t j = i;
      while (j < n && text[j] == '-') ++j;
      if (j - i >= 2 && is_word(at(j))) {
        chunks.push_back(text.substr(i, j - i));
        i = j;
        continue;
      }
    }
    // A word: at least one character, then up to the first place it may break.
    ++i;
    while (i < n && text[i] != ' ') {
      if (text[i] == '-') {
        bool behind = (i >= 2 && is_letter(text[i - 1]) && is_letter(text[i - 2])) ||
                      (i >= 3 && is_letter(text[i - 1]) && text[i - 2] == '-' && is_letter(text[i - 3]));
        bool ahead = is_letter(at(i + 1)) && (is_letter(at(i + 2)) || (at(i + 2) == '-' && is_letter(at(i + 3))));
        if (behind && ahead) {
          ++i;
          break;
        }
        std::size_t j = i;
        while (j < n && text[j] == '-') ++j;
        if (j - i >= 2 && is_word(at(j)) && is_word_punct(text[i - 1])) break;
      }
      ++i;
    }
    chunks.push_back(text.substr(start, i - start));
  }
  return chunks;
}

// textwrap.wrap (break_long_words and break_on_hyphens on) over white-space-collapsed text.
std::vector<std::string> wrap(const std::string& raw, int width_total, const std::string& indent = {}) {
  std::string text;
  for (const auto& w : split_words(raw)) text += (text.empty() ? "" : " ") + w;
  std::vector<std::string> chunks = chunks_of(text);
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  const int width = width_total - u8len(indent);
  while (!chunks.empty()) {
    std::vector<std::string> line;
    int len = 0;
    if (!lines.empty() && chunks.back().find_first_not_of(' ') == std::string::npos) chunks.pop_back();
    while (!chunks.empty() && len + u8len(chunks.back()) <= width) {
      len += u8len(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && u8len(chunks.back()) > width) {
      const int space_left = width < 1 ? 1 : width - len;
      std::string& chunk = chunks.back();
      std::size_t end = u8prefix(chunk, space_left);
      if (u8len(chunk) > space_left) {
        std::size_t hyphen = chunk.rfind('-', end == 0 ? 0 : end - 1);
        if (hyphen != std::string::npos && hyphen > 0 && hyphen < end && chunk.find_first_not_of('-') < hyphen)
          end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
      if (chunk.empty()) chunks.pop_back();
    }
    if (!line.empty() && line.back().find_first_not_of(' ') == std::string::npos) line.pop_back();
    if (!line.empty()) {
      std::string joined = indent;
      for (const auto& c : line) joined += c;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string dest_of(const Argument& a) {
  if (!a.dest.empty()) return a.dest;
  std::string chosen;
  for (const auto& f : a.flags) {
    if (f.size() > 2 && f[0] == '-' && f[1] == '-') {
      chosen = f.substr(2);
      break;
    }
  }
  if (chosen.empty() && !a.flags.empty()) chosen = a.flags[0].substr(1);
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

std::string metavar_of(const Argument& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  if (a.is_positional()) return a.dest;
  std::string d = dest_of(a);
  for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return d;
}

bool takes_value(const Argument& a) { return a.action == ActionKind::Store || a.action == ActionKind::Append; }

// The value part after an option: "M", or "M [M ...]" for one or more.
std::string value_form(const Argument& a) {
  std::string m = metavar_of(a);
  if (a.count > 0) {
    std::vector<std::string> parts;
    for (int i = 0; i < a.count; ++i)
      parts.push_back(static_cast<std::size_t>(i) < a.metavars.size() ? a.metavars[static_cast<std::size_t>(i)] : m);
    return join(parts, " ");
  }
  return a.one_or_more ? m + " [" + m + " ...]" : m;
}

std::string invocation(const Argument& a) {
  if (a.is_positional()) return metavar_of(a);
  if (!takes_value(a)) return join(a.flags, ", ");
  std::vector<std::string> parts;
  for (const auto& f : a.flags) parts.push_back(f + " " + value_form(a));
  return join(parts, ", ");
}

std::string action_name(const Argument& a) { return a.is_positional() ? metavar_of(a) : join(a.flags, "/"); }

std::string value_text(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return json::python_float_repr(*d);
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
    std::vector<std::string> items;
    for (const auto& t : *l) items.push_back(python_str_repr(t));
    return "[" + join(items, ", ") + "]";
  }
  if (auto* l = std::get_if<std::vector<double>>(&v)) {
    std::vector<std::string> items;
    for (double d : *l) items.push_back(json::python_float_repr(d));
    return "[" + join(items, ", ") + "]";
  }
  return std::get<std::string>(v);
}

bool is_negative_number(const std::string& s) {
  static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(s, re);
}

struct ArgumentError {
  std::string message;
};

}  // namespace

std::string python_str_repr(const std::string& text) {
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') out += "\\\\";
      else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
      else out.push_back(static_cast<char>(c));
      continue;
    }
    auto cp = utf8::next(text, i);
    if (!cp) {
      // Python keeps undecodable argv bytes as lone surrogates, one a byte.
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[start]));
      ++i;
    } else if (*cp < 0xA0 || *cp == 0xAD) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*cp));
    } else {
      out.append(text, start, i - start);
    }
  }
  out.push_back(quote);
  return out;
}

const Value& Namespace::get(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) throw std::out_of_range("no argument " + dest);
  return it->second;
}
const std::string& Namespace::str(const std::string& dest) const { return std::get<std::string>(get(dest)); }
std::int64_t Namespace::integer(const std::string& dest) const { return std::get<std::int64_t>(get(dest)); }
double Namespace::number(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}
bool Namespace::flag(const std::string& dest) const { return std::get<bool>(get(dest)); }
const std::vector<std::string>& Namespace::list(const std::string& dest) const {
  return std::get<std::vector<std::string>>(get(dest));
}

const std::vector<double>& Namespace::numbers(const std::string& dest) const {
  return std::get<std::vector<double>>(get(dest));
}

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)) {
  if (add_help) {
    Argument h;
    h.flags = {"-h", "--help"};
    h.action = ActionKind::Help;
    h.help = "show this help message and exit";
    h.dest = "help";
    arguments_.push_back(std::move(h));
  }
}

ArgumentParser& ArgumentParser::add_argument(Argument argument) {
  if (argument.is_positional()) {
    if (argument.dest.empty() || argument.action != ActionKind::Store)
      throw std::invalid_argument("a positional argument needs a name and takes one value");
    arguments_.push_back(std::move(argument));
    return *this;
  }
  for (const auto& f : argument.flags) {
    if (f.size() < 2 || f[0] != '-') throw std::invalid_argument("invalid option string " + f);
    for (const auto& other : arguments_)
      for (const auto& g : other.flags)
        if (f == g) throw std::invalid_argument("conflicting option string: " + f);
  }
  if (argument.action == ActionKind::StoreTrue && std::holds_alternative<std::monostate>(argument.default_value))
    argument.default_value = false;
  arguments_.push_back(std::move(argument));
  return *this;
}

ArgumentParser& ArgumentParser::add_subparsers(std::string dest, bool required) {
  if (has_subparsers_) throw std::invalid_argument("cannot have multiple subparser arguments");
  has_subparsers_ = true;
  sub_dest_ = std::move(dest);
  sub_required_ = required;
  return *this;
}

ArgumentParser& ArgumentParser::add_parser(const std::string& name, std::string description) {
  if (!has_subparsers_) throw std::invalid_argument("add_subparsers() first");
  for (const auto& [n, p] : subparsers_)
    if (n == name) throw std::invalid_argument("conflicting subparser: " + name);
  auto child = std::make_shared<ArgumentParser>(prog_ + " " + name, std::move(description));
  child->columns_ = columns_;
  subparsers_.emplace_back(name, child);
  return *child;
}

ArgumentParser& ArgumentParser::add_parser_with_help(const std::string& name, std::string help) {
  ArgumentParser& child = add_parser(name);
  sub_help_[name] = std::move(help);
  return child;
}

std::string ArgumentParser::subcommand_metavar() const {
  std::vector<std::string> names;
  for (const auto& [n, p] : subparsers_) names.push_back(n);
  return "{" + join(names, ",") + "}";
}

int ArgumentParser::width() const {
  int columns = 0;
  if (columns_) {
    columns = *columns_;
  } else {
    if (const char* env = std::getenv("COLUMNS")) {
      if (auto v = py::parse_int(env)) columns = static_cast<int>(*v);
    }
    if (columns <= 0) {
      struct winsize ws {};
      if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
      else columns = 80;
    }
  }
  return columns - 2;
}

std::string ArgumentParser::format_usage() const {
  const std::string prefix = "usage: ";
  const int text_width = width();
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& a : arguments_) {
    if (a.is_positional()) {
      pos_parts.push_back(metavar_of(a));
      continue;
    }
    std::string part = a.flags[0];
    if (takes_value(a)) part += " " + value_form(a);
    if (a.required) {
      for (auto& w : split_words(part)) opt_parts.push_back(w);
    } else {
      opt_parts.push_back("[" + part + "]");
    }
  }
  if (has_subparsers_) pos_parts.insert(pos_parts.end(), {subcommand_metavar(), "..."});
  std::string usage = prog_;
  std::vector<std::string> all_parts = opt_parts;
  all_parts.insert(all_parts.end(), pos_parts.begin(), pos_parts.end());
  if (!all_parts.empty()) usage += " " + join(all_parts, " ");
  if (static_cast<int>(prefix.size() + usage.size()) > text_width) {
    auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent, const std::string* pfx) {
      std::vector<std::string> lines, line;
      int line_len = static_cast<int>(pfx ? pfx->size() : indent.size()) - 1;
      for (const auto& part : parts) {
        if (line_len + 1 + static_cast<int>(part.size()) > text_width && !line.empty()) {
          lines.push_back(indent + join(line, " "));
          line.clear();
          line_len = static_cast<int>(indent.size()) - 1;
        }
        line.push_back(part);
        line_len += static_cast<int>(part.size()) + 1;
      }
      if (!line.empty()) lines.push_back(indent + join(line, " "));
      if (pfx && !lines.empty()) lines[0] = lines[0].substr(indent.size());
      return lines;
    };
    std::vector<std::string> lines;
    if (prefix.size() + prog_.size() <= 0.75 * text_width) {
      std::string indent(prefix.size() + prog_.size() + 1, ' ');
      if (!opt_parts.empty()) {
        std::vector<std::string> parts{prog_};
        parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
        lines = get_lines(parts, indent, &prefix);
        for (auto& l : get_lines(pos_parts, indent, nullptr)) lines.push_back(std::move(l));
      } else if (!pos_parts.empty()) {
        std::vector<std::string> parts{prog_};
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, indent, &prefix);
      } else {
        lines = {prog_};
      }
    } else {
      std::string indent(prefix.size(), ' ');
      lines = get_lines(all_parts, indent, nullptr);
      if (lines.size() > 1) {
        lines = get_lines(opt_parts, indent, nullptr);
        for (auto& l : get_lines(pos_parts, indent, nullptr)) lines.push_back(std::move(l));
      }
      lines.insert(lines.begin(), prog_);
    }
    usage = join(lines, "\n");
  }
  return prefix + usage + "\n";
}

std::string ArgumentParser::format_help() const {
  const int w = width();
  std::string out = format_usage() + "\n";
  if (!description_.empty()) {
    out += join(wrap(description_, std::max(w, 11)), "\n") + "\n\n";
  }
  const int max_help_position = std::min(24, std::max(w - 20, 4));
  int max_len = 0;
  for (const auto& a : arguments_) max_len = std::max(max_len, static_cast<int>(invocation(a).size()) + 2);
  if (has_subparsers_) max_len = std::max(max_len, static_cast<int>(subcommand_metavar().size()) + 2);
  for (const auto& [n, p] : subparsers_)
    if (sub_help_.count(n)) max_len = std::max(max_len, static_cast<int>(n.size()) + 4);
  const int help_position = std::min(max_len + 2, max_help_position);
  const int help_width = std::max(w - help_position, 11);
  const int action_width = help_position - 2 - 2;
  std::string pos_items, opt_items;
  for (const auto& a : arguments_) {
    std::string& items = a.is_positional() ? pos_items : opt_items;
    std::string header = invocation(a);
    std::string help = a.help;
    // The substitutions argparse offers in help texts.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"%(default)s", value_text(a.default_value)}, {"%(prog)s", prog_}}) {
      for (std::size_t p; (p = help.find(key)) != std::string::npos;) help.replace(p, key.size(), value);
    }
    for (std::size_t p = 0; (p = help.find("%%", p)) != std::string::npos; ++p) help.replace(p, 2, "%");
    auto lines = wrap(help, help_width);
    if (lines.empty()) {
      items += "  " + header + "\n";
      continue;
    }
    int indent_first;
    if (static_cast<int>(header.size()) <= action_width) {
      items += "  " + header + std::string(action_width - header.size(), ' ') + "  ";
      indent_first = 0;
    } else {
      items += "  " + header + "\n";
      indent_first = help_position;
    }
    items += std::string(indent_first, ' ') + lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) items += std::string(help_position, ' ') + lines[i] + "\n";
  }
  if (has_subparsers_) pos_items += "  " + subcommand_metavar() + "\n";
  // Subcommands with a help line, one level further in.
  for (const auto& [n, p] : subparsers_) {
    auto it = sub_help_.find(n);
    if (it == sub_help_.end()) continue;
    auto lines = wrap(it->second, help_width);
    const int sub_width = help_position - 4 - 2;
    if (lines.empty()) {
      pos_items += "    " + n + "\n";
      continue;
    }
    if (static_cast<int>(n.size()) <= sub_width) {
      pos_items += "    " + n + std::string(sub_width - n.size(), ' ') + "  " + lines[0] + "\n";
    } else {
      pos_items += "    " + n + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) pos_items += std::string(help_position, ' ') + lines[i] + "\n";
  }
  if (!pos_items.empty()) out += "positional arguments:\n" + pos_items + "\n";
  if (!opt_items.empty()) out += "options:\n" + opt_items;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

void ArgumentParser::error(const std::string& message) const {
  throw ParseExit(2, {}, format_usage() + prog_ + ": error: " + message + "\n");
}

Namespace ArgumentParser::parse(const std::vector<std::string>& args) const {
  std::vector<std::string> extras;
  Namespace ns = parse_known(args, extras);
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  return ns;
}

Namespace ArgumentParser::parse_known(const std::vector<std::string>& args, std::vector<std::string>& extras) const {
  // Classify every string as an option ('O'), an argument ('A') or the "--" marker.
  struct OptionMatch {
    const Argument* action = nullptr;  // nullptr: an unknown option
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };
  std::map<std::string, const Argument*> by_flag;
  std::vector<std::string> flag_order;
  for (const auto& a : arguments_)
    for (const auto& f : a.flags) by_flag[f] = &a, flag_order.push_back(f);
  bool negative_like_options = false;
  for (const auto& f : flag_order)
    if (is_negative_number(f)) negative_like_options = true;

  auto parse_optional = [&](const std::string& s) -> std::optional<OptionMatch> {
    if (s.empty() || s[0] != '-') return std::nullopt;
    if (auto it = by_flag.find(s); it != by_flag.end()) return OptionMatch{it->second, s, std::nullopt};
    if (s.size() == 1) return std::nullopt;
    if (auto eq = s.find('='); eq != std::string::npos) {
      std::string opt = s.substr(0, eq);
      if (auto it = by_flag.find(opt); it != by_flag.end()) return OptionMatch{it->second, opt, s.substr(eq + 1)};
    }
    std::vector<OptionMatch> tuples;
    if (s[1] == '-') {
      std::string prefix = s;
      std::optional<std::string> explicit_arg;
      if (auto eq = s.find('='); eq != std::string::npos) prefix = s.substr(0, eq), explicit_arg = s.substr(eq + 1);
      for (const auto& f : flag_order)
        if (f.rfind(prefix, 0) == 0) tuples.push_back({by_flag[f], f, explicit_arg});
    } else {
      std::string short_prefix = s.substr(0, 2);
      std::string short_explicit = s.substr(2);
      for (const auto& f : flag_order) {
        if (f == short_prefix) tuples.push_back({by_flag[f], f, short_explicit});
        else if (f.rfind(s, 0) == 0) tuples.push_back({by_flag[f], f, std::nullopt});
      }
    }
    if (tuples.size() > 1) {
      std::vector<std::string> names;
      for (const auto& t : tuples) names.push_back(t.option_string);
      error("ambiguous option: " + s + " could match " + join(names, ", "));
    }
    if (tuples.size() == 1) return tuples[0];
    if (is_negative_number(s) && !negative_like_options) return std::nullopt;
    if (s.find(' ') != std::string::npos) return std::nullopt;
    return OptionMatch{nullptr, s, std::nullopt};
  };

  std::string pattern;
  std::map<std::size_t, OptionMatch> option_at;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern += '-';
      pattern.append(args.size() - i - 1, 'A');
      break;
    }
    if (auto m = parse_optional(args[i])) {
      option_at[i] = *m;
      pattern += 'O';
    } else {
      pattern += 'A';
    }
  }

  Namespace ns;
  for (const auto& a : arguments_)
    if (a.action != ActionKind::Help) ns.set(dest_of(a), a.default_value);
  std::set<const Argument*> seen;
  if (has_subparsers_) ns.set(sub_dest_, std::monostate{});
  bool subcommand_seen = false;

  auto convert = [&](const Argument& a, const std::string& text) -> Value {
    if (!a.choices.empty() && a.type == Type::Str &&
        std::find(a.choices.begin(), a.choices.end(), text) == a.choices.end()) {
      std::vector<std::string> quoted;
      for (const auto& c : a.choices) quoted.push_back(python_str_repr(c));
      throw ArgumentError{"invalid choice: " + python_str_repr(text) + " (choose from " + join(quoted, ", ") + ")"};
    }
    switch (a.type) {
      case Type::Str: return text;
      case Type::Int:
        if (auto v = py::parse_int(text)) return *v;
        throw ArgumentError{"invalid int value: " + python_str_repr(text)};
      case Type::Float:
        if (auto v = py::parse_float(text)) return *v;
        throw ArgumentError{"invalid float value: " + python_str_repr(text)};
    }
    return text;
  };

  auto take_action = [&](const Argument& a, const std::vector<std::string>& values) {
    seen.insert(&a);
    switch (a.action) {
      case ActionKind::Help: throw ParseExit(0, format_help(), {});
      case ActionKind::StoreTrue: ns.set(dest_of(a), true); break;
      case ActionKind::Store:
        if (a.count > 0 && a.type == Type::Float) {
          std::vector<double> list;
          for (const auto& v : values) list.push_back(std::get<double>(convert(a, v)));
          ns.set(dest_of(a), std::move(list));
        } else if (a.one_or_more || a.count > 0) {
          std::vector<std::string> list;
          for (const auto& v : values) list.push_back(std::get<std::string>(convert(a, v)));
          ns.set(dest_of(a), std::move(list));
        } else {
          ns.set(dest_of(a), convert(a, values.at(0)));
        }
        break;
      case ActionKind::Append: {
        std::vector<std::string> list;
        if (auto* earlier = std::get_if<std::vector<std::string>>(&ns.get(dest_of(a)))) list = *earlier;
        list.push_back(std::get<std::string>(convert(a, values.at(0))));
        ns.set(dest_of(a), std::move(list));
        break;
      }
    }
  };

  auto consume_optional = [&](std::size_t start) -> std::size_t {
    OptionMatch m = option_at.at(start);
    std::vector<std::pair<const Argument*, std::vector<std::string>>> actions;
    std::size_t stop = start + 1;
    while (true) {
      if (!m.action) {
        extras.push_back(args[start]);
        return start + 1;
      }
      if (m.explicit_arg) {
        if (!takes_value(*m.action)) {
          if (m.option_string[1] != '-' && !m.explicit_arg->empty()) {
            // "-hx": a flag followed by more single-letter options.
            actions.push_back({m.action, {}});
            std::string next = std::string(1, m.option_string[0]) + (*m.explicit_arg)[0];
            std::string rest = m.explicit_arg->substr(1);
            if (auto it = by_flag.find(next); it != by_flag.end()) {
              m = OptionMatch{it->second, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
              continue;
            }
            throw ArgumentError{"argument " + action_name(*m.action) + ": ignored explicit argument " +
                                python_str_repr(*m.explicit_arg)};
          }
          throw ArgumentError{"argument " + action_name(*m.action) + ": ignored explicit argument " +
                              python_str_repr(*m.explicit_arg)};
        }
        if (m.action->count > 1)
          throw ArgumentError{"argument " + action_name(*m.action) + ": expected " + std::to_string(m.action->count) +
                              " arguments"};
        actions.push_back({m.action, {*m.explicit_arg}});
        stop = start + 1;
        break;
      }
      if (takes_value(*m.action) && m.action->count > 0) {
        std::size_t end = start + 1;
        while (end < pattern.size() && pattern[end] == 'A' &&
               end - start - 1 < static_cast<std::size_t>(m.action->count))
          ++end;
        if (end - start - 1 < static_cast<std::size_t>(m.action->count))
          throw ArgumentError{"argument " + action_name(*m.action) + ": expected " + std::to_string(m.action->count) +
                              (m.action->count == 1 ? " argument" : " arguments")};
        actions.push_back({m.action, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(start + 1),
                                                              args.begin() + static_cast<std::ptrdiff_t>(end))});
        stop = end;
      } else if (takes_value(*m.action) && m.action->one_or_more) {
        std::size_t end = start + 1;
        while (end < pattern.size() && pattern[end] == 'A') ++end;
        if (end == start + 1)
          throw ArgumentError{"argument " + action_name(*m.action) + ": expected at least one argument"};
        actions.push_back({m.action, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(start + 1),
                                                              args.begin() + static_cast<std::ptrdiff_t>(end))});
        stop = end;
      } else if (takes_value(*m.action)) {
        if (start + 1 >= pattern.size() || pattern[start + 1] != 'A')
          throw ArgumentError{"argument " + action_name(*m.action) + ": expected one argument"};
        actions.push_back({m.action, {args[start + 1]}});
        stop = start + 2;
      } else {
        actions.push_back({m.action, {}});
        stop = start + 1;
      }
      break;
    }
    for (const auto& [action, values] : actions) {
      try {
        take_action(*action, values);
      } catch (const ArgumentError& e) {
        if (e.message.rfind("argument ", 0) == 0) throw;
        throw ArgumentError{"argument " + action_name(*action) + ": " + e.message};
      }
    }
    return stop;
  };

  // Positionals take one value each, in order, from the runs of plain
  // arguments between options; "--" markers around a value are dropped.
  std::vector<const Argument*> pending;
  for (const auto& a : arguments_)
    if (a.is_positional()) pending.push_back(&a);
  std::size_t next_positional = 0;
  // The subcommand takes its name and everything after it.
  auto consume_subcommand = [&](std::size_t i) -> std::size_t {
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] == '-') ++j;
    if (j >= pattern.size() || pattern[j] != 'A') return i;
    const std::string& name = args[j];
    const ArgumentParser* chosen = nullptr;
    for (const auto& [n, p] : subparsers_)
      if (n == name) chosen = p.get();
    if (!chosen) {
      std::vector<std::string> names;
      for (const auto& [n, p] : subparsers_) names.push_back(python_str_repr(n));
      throw ArgumentError{"argument " + sub_dest_ + ": invalid choice: " + python_str_repr(name) + " (choose from " +
                          join(names, ", ") + ")"};
    }
    subcommand_seen = true;
    ns.set(sub_dest_, name);
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(j + 1), args.end());
    std::vector<std::string> sub_extras;
    Namespace sub = chosen->parse_known(rest, sub_extras);
    for (const auto& [dest, value] : sub.values()) ns.set(dest, value);
    extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
    return args.size();
  };
  auto consume_positionals = [&](std::size_t start) -> std::size_t {
    std::size_t i = start;
    if (next_positional >= pending.size() && has_subparsers_ && !subcommand_seen) return consume_subcommand(i);
    while (next_positional < pending.size()) {
      std::size_t j = i;
      while (j < pattern.size() && pattern[j] == '-') ++j;
      if (j >= pattern.size() || pattern[j] != 'A') break;
      ++j;
      while (j < pattern.size() && pattern[j] == '-') ++j;
      std::vector<std::string> values(args.begin() + static_cast<std::ptrdiff_t>(i),
                                      args.begin() + static_cast<std::ptrdiff_t>(j));
      if (auto dash = std::find(values.begin(), values.end(), "--"); dash != values.end()) values.erase(dash);
      const Argument& a = *pending[next_positional++];
      try {
        take_action(a, values);
      } catch (const ArgumentError& e) {
        throw ArgumentError{"argument " + action_name(a) + ": " + e.message};
      }
      i = j;
    }
    if (next_positional >= pending.size() && has_subparsers_ && !subcommand_seen) return consume_subcommand(i);
    return i;
  };

  try {
    std::size_t start = 0;
    std::size_t max_option = option_at.empty() ? 0 : option_at.rbegin()->first;
    while (!option_at.empty() && start <= max_option) {
      std::size_t next = option_at.lower_bound(start)->first;
      if (start != next) {
        std::size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          continue;
        }
      }
      if (!option_at.count(start)) {
        for (std::size_t i = start; i < next; ++i) extras.push_back(args[i]);
        start = next;
      }
      start = consume_optional(start);
    }
    start = consume_positionals(start);
    for (std::size_t i = start; i < args.size(); ++i) extras.push_back(args[i]);
  } catch (const ArgumentError& e) {
    error(e.message);
  }

  std::vector<std::string> missing;
  for (const auto& a : arguments_) {
    if (seen.count(&a)) continue;
    if (a.required) {
      missing.push_back(action_name(a));
    } else if (a.action == ActionKind::Store && a.type != Type::Str) {
      // argparse runs a text default through the type, as if it had been given.
      if (auto* text = std::get_if<std::string>(&a.default_value)) {
        try {
          ns.set(dest_of(a), convert(a, *text));
        } catch (const ArgumentError& e) {
          error("argument " + action_name(a) + ": " + e.message);
        }
      }
    }
  }
  if (has_subparsers_ && sub_required_ && !subcommand_seen) missing.push_back(sub_dest_);
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  return ns;
}

std::optional<int> ArgumentParser::parse_or_exit(const std::vector<std::string>& args, Namespace& out) const {
  try {
    out = parse(args);
    return std::nullopt;
  } catch (const ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
}

}  // namespace zorvela::argparse
