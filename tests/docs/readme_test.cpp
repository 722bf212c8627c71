// Keeps README.md true to the code it describes: its settings table to the build's settings, its
// commands table to the firmware's command words, the make targets and variables it names to the
// Makefile, and its length to a page a newcomer reads.
//
// What is read, kept simple on purpose so that a failure is easy to follow:
// - README tables are runs of lines starting with "|"; a table is known by the first cell of its
//   header row ("setting", "command", "variable"). A row's names are the `code spans` of its
//   first cell.
// - Settings of the build: every `set(NAME ... CACHE ...)` and `option(NAME ...)` of
//   cmake/settings.cmake and CMakeLists.txt (what find_package/find_path leave in the cache is
//   where the build found a library, not a setting), and every macro hdr/settings.h defines,
//   its include guard aside.
// - Command words: the keyword column of the `keywords[]` table of src/commands.cpp, which is the
//   only place the command parser looks words up. A README row names its command by the first
//   code span of its first cell, up to the first "<" (an argument): `SLTM <seconds>` is "SLTM".
// - make: every `make WORD ...` in README code (spans and indented blocks), its words read up to
//   the first that is neither a target (lower case) nor NAME=value; and the first cell of the
//   variables table. A target must be a rule of the Makefile, a variable assigned or used in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = SOURCE_DIR;
constexpr std::size_t kReadmeMaxLines = 220;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The text of every `code span` in a line.
std::vector<std::string> codeSpans(std::string_view line) {
  std::vector<std::string> spans;
  std::size_t at = 0;
  while ((at = line.find('`', at)) != std::string_view::npos) {
    std::size_t end = line.find('`', at + 1);
    if (end == std::string_view::npos) break;
    spans.emplace_back(line.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return spans;
}

// A row's cells, split at "|" outside code spans (a span may hold "a\|b" or a pipe).
std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  std::string cell;
  bool inCode = false;
  for (std::size_t i = 0; i < row.size(); i++) {
    char c = row[i];
    if (c == '`') inCode = !inCode;
    if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      i++;
      continue;
    }
    if (c == '|' && !inCode) {
      out.push_back(trim(cell));
      cell.clear();
      continue;
    }
    cell += c;
  }
  out.push_back(trim(cell));
  // The leading and trailing pipes leave an empty first and last cell.
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

std::vector<Table> tables(const std::vector<std::string>& lines) {
  std::vector<Table> found;
  Table* open = nullptr;
  for (const std::string& raw : lines) {
    std::string line = trim(raw);
    if (line.empty() || line[0] != '|') {
      open = nullptr;
      continue;
    }
    std::vector<std::string> row = cells(line);
    if (open == nullptr) {
      found.push_back(Table{row, {}});
      open = &found.back();
    } else if (!row.empty() && row[0].find_first_not_of("-: ") != std::string::npos) {
      open->rows.push_back(row);
    }
  }
  return found;
}

// The first cells of every row of the tables whose header starts with `first`.
std::vector<std::string> firstCells(const std::vector<std::string>& lines,
                                    const std::string& first) {
  std::vector<std::string> out;
  for (const Table& t : tables(lines)) {
    if (t.header.empty() || t.header[0] != first) continue;
    for (const auto& row : t.rows) out.push_back(row.empty() ? std::string() : row[0]);
  }
  return out;
}

std::vector<std::string> readmeLines() { return splitLines(readFile(kSource / "README.md")); }

// ---- the build's settings ----

// The text without its # comments, quotes kept: a "#" inside a quoted string is no comment.
std::string withoutCmakeComments(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\' && quoted && i + 1 < text.size()) {
      out += c;
      out += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '#' && !quoted) {
      while (i < text.size() && text[i] != '\n') i++;
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

// The arguments of every call of `command` (set, option) in a CMake text, quotes removed.
std::vector<std::vector<std::string>> cmakeCalls(const std::string& text,
                                                 const std::string& command) {
  std::vector<std::vector<std::string>> calls;
  std::string code = withoutCmakeComments(text);
  std::regex head("(^|[^A-Za-z0-9_])" + command + "\\s*\\(");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), head); it != std::sregex_iterator();
       ++it) {
    std::size_t i = static_cast<std::size_t>(it->position(0) + it->length(0));
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false;
    bool inArg = false;
    for (; i < code.size(); i++) {
      char c = code[i];
      if (quoted) {
        if (c == '\\' && i + 1 < code.size()) {
          arg += code[++i];
        } else if (c == '"') {
          quoted = false;
        } else {
          arg += c;
        }
        continue;
      }
      if (c == '"') {
        quoted = inArg = true;
      } else if (c == ')' || c == ' ' || c == '\t' || c == '\n') {
        if (inArg) args.push_back(arg);
        arg.clear();
        inArg = false;
        if (c == ')') break;
      } else {
        arg += c;
        inArg = true;
      }
    }
    calls.push_back(args);
  }
  return calls;
}

// Every setting a builder can change, with the file that defines it.
std::map<std::string, std::string> buildSettings() {
  std::map<std::string, std::string> found;
  for (const char* file : {"cmake/settings.cmake", "CMakeLists.txt"}) {
    std::string text = readFile(kSource / file);
    for (const auto& args : cmakeCalls(text, "set")) {
      if (args.size() >= 3 && std::find(args.begin() + 1, args.end(), "CACHE") != args.end())
        found.emplace(args[0], file);
    }
    for (const auto& args : cmakeCalls(text, "option")) {
      if (!args.empty()) found.emplace(args[0], file);
    }
  }
  std::regex define(R"(^\s*#\s*define\s+([A-Za-z_][A-Za-z0-9_]*))");
  for (const std::string& line : splitLines(readFile(kSource / "hdr/settings.h"))) {
    std::smatch m;
    if (std::regex_search(line, m, define) && !m[1].str().ends_with("_H"))
      found.emplace(m[1].str(), "hdr/settings.h");
  }
  return found;
}

std::map<std::string, std::string> readmeSettings() {
  std::map<std::string, std::string> found;
  std::regex name("^[A-Z][A-Z0-9_]*$");
  for (const std::string& cell : firstCells(readmeLines(), "setting")) {
    for (const std::string& span : codeSpans(cell)) {
      if (std::regex_match(span, name)) found.emplace(span, "README.md");
    }
  }
  return found;
}

// ---- the firmware's command words ----

std::map<std::string, std::string> firmwareCommands() {
  std::map<std::string, std::string> found;
  std::string text = readFile(kSource / "src/commands.cpp");
  std::size_t begin = text.find("keywords[] = {");
  std::size_t end = begin == std::string::npos ? begin : text.find("};", begin);
  if (end == std::string::npos) {
    ADD_FAILURE() << "src/commands.cpp has no keywords[] table: this test must learn where the "
                     "command words are now";
    return found;
  }
  std::string table = text.substr(begin, end - begin);
  std::regex row(R"re(\{\s*COMMAND_[A-Z0-9_]+\s*,\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it)
    found.emplace((*it)[1].str(), "src/commands.cpp");
  return found;
}

std::map<std::string, std::string> readmeCommands() {
  std::map<std::string, std::string> found;
  for (const std::string& cell : firstCells(readmeLines(), "command")) {
    std::vector<std::string> spans = codeSpans(cell);
    if (spans.empty()) continue;
    std::string word = spans[0].substr(0, spans[0].find('<'));
    found.emplace(trim(word), "README.md");
  }
  return found;
}

// ---- one table of the README against the code ----

struct TableCase {
  const char* name;
  const char* table;  // the README table, for the message
  std::map<std::string, std::string> (*readme)();
  std::map<std::string, std::string> (*code)();
};

// gtest names a failing row by this rather than by its bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ReadmeTable : public testing::TestWithParam<TableCase> {};

std::string listed(const std::map<std::string, std::string>& items) {
  std::string s;
  for (const auto& [name, where] : items) s += "\n  " + name + " (" + where + ")";
  return s;
}

TEST_P(ReadmeTable, HasARowForEveryOneInTheCodeAndNoOther) {
  const TableCase& c = GetParam();
  std::map<std::string, std::string> documented = c.readme();
  std::map<std::string, std::string> real = c.code();
  ASSERT_FALSE(real.empty()) << "nothing found in the code for the " << c.table;
  ASSERT_FALSE(documented.empty()) << "README.md has no " << c.table << " (a table whose header "
                                   << "starts with the right first cell)";
  std::map<std::string, std::string> missing, unknown;
  for (const auto& item : real)
    if (!documented.contains(item.first)) missing.insert(item);
  for (const auto& item : documented)
    if (!real.contains(item.first)) unknown.insert(item);
  EXPECT_TRUE(missing.empty()) << "without a row in README.md's " << c.table << ":"
                               << listed(missing);
  EXPECT_TRUE(unknown.empty()) << "rows of README.md's " << c.table
                               << " that the code does not have:" << listed(unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Readme, ReadmeTable,
    testing::Values(TableCase{"Settings", "settings table", readmeSettings, buildSettings},
                    TableCase{"Commands", "commands table", readmeCommands, firmwareCommands}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// ---- make ----

struct MakeNames {
  std::set<std::string> targets;
  std::set<std::string> variables;
};

// The code of the README: the lines of its indented and fenced blocks, and the spans of its prose,
// taken paragraph by paragraph since a span may run over a line end.
std::vector<std::string> readmeCode(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  std::string paragraph;
  auto endParagraph = [&] {
    for (std::string& span : codeSpans(paragraph)) code.push_back(std::move(span));
    paragraph.clear();
  };
  bool fenced = false;
  for (const std::string& line : lines) {
    if (line.starts_with("```")) {
      endParagraph();
      fenced = !fenced;
    } else if (fenced || line.starts_with("    ") || line.starts_with("\t")) {
      endParagraph();
      code.push_back(line);
    } else if (trim(line).empty() || trim(line).starts_with("|")) {
      // A table row is a paragraph of its own.
      endParagraph();
      paragraph = line;
      endParagraph();
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + line;
    }
  }
  endParagraph();
  return code;
}

MakeNames readmeMakeNames() {
  MakeNames names;
  std::vector<std::string> lines = readmeLines();
  std::regex make(R"((^|[\s;&|(])make\s+)");
  std::regex target("^[a-z][a-z0-9_-]*$");
  std::regex variable("^([A-Z_][A-Z0-9_]*)=");
  for (const std::string& code : readmeCode(lines)) {
    for (auto it = std::sregex_iterator(code.begin(), code.end(), make);
         it != std::sregex_iterator(); ++it) {
      std::istringstream words(
          code.substr(static_cast<std::size_t>(it->position(0) + it->length(0))));
      for (std::string word; words >> word;) {
        std::smatch m;
        if (std::regex_match(word, target)) {
          names.targets.insert(word);
        } else if (std::regex_search(word, m, variable)) {
          names.variables.insert(m[1].str());
        } else {
          break;
        }
      }
    }
  }
  for (const std::string& cell : firstCells(lines, "variable")) {
    std::vector<std::string> spans = codeSpans(cell);
    if (!spans.empty()) names.variables.insert(spans[0].substr(0, spans[0].find('=')));
  }
  return names;
}

MakeNames makefileNames() {
  MakeNames names;
  std::regex assignment(
      R"(^\s*(?:export\s+|override\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*(?:\?|::?|\+|!)?=)");
  std::regex reference(R"(\$[({]([A-Za-z_][A-Za-z0-9_]*)[)}])");
  std::regex rule(R"(^([A-Za-z0-9_.%/ -]+):([^=]|$))");
  for (const std::string& line : splitLines(readFile(kSource / "Makefile"))) {
    std::smatch m;
    if (line.starts_with("\t") || line.starts_with("#")) {
      // A recipe or a comment: only the variables it uses count.
    } else if (std::regex_search(line, m, assignment)) {
      names.variables.insert(m[1].str());
    } else if (std::regex_search(line, m, rule)) {
      std::istringstream heads(m[1].str());
      for (std::string head; heads >> head;) names.targets.insert(head);
      if (m[1].str() == ".PHONY") {
        std::istringstream phony(line.substr(line.find(':') + 1));
        for (std::string t; phony >> t;) names.targets.insert(t);
      }
    }
    if (line.starts_with("#")) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), reference);
         it != std::sregex_iterator(); ++it)
      names.variables.insert((*it)[1].str());
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

TEST(Readme, NamesOnlyTargetsAndVariablesTheMakefileHas) {
  MakeNames named = readmeMakeNames();
  MakeNames real = makefileNames();
  ASSERT_TRUE(named.targets.contains("run") && named.targets.contains("test"))
      << "README.md should name `make run` and `make test`; found targets: "
      << joined(named.targets);
  ASSERT_FALSE(real.targets.empty()) << "no rules found in the Makefile";
  std::set<std::string> targets, variables;
  std::set_difference(named.targets.begin(), named.targets.end(), real.targets.begin(),
                      real.targets.end(), std::inserter(targets, targets.end()));
  std::set_difference(named.variables.begin(), named.variables.end(), real.variables.begin(),
                      real.variables.end(), std::inserter(variables, variables.end()));
  EXPECT_TRUE(targets.empty()) << "README.md names make targets the Makefile has no rule for: "
                               << joined(targets);
  EXPECT_TRUE(variables.empty()) << "README.md names make variables the Makefile never sets or "
                                 << "uses: " << joined(variables);
}

TEST(Readme, FitsOnAFewScreens) {
  std::size_t lines = readmeLines().size();
  EXPECT_LE(lines, kReadmeMaxLines) << "README.md has " << lines << " lines; move detail to docs/";
}

TEST(Readme, LinksPointAtFilesOfTheTree) {
  std::string text = readFile(kSource / "README.md");
  std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
  std::set<std::string> broken;
  int links = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    if (!fs::exists(kSource / (*it)[1].str())) broken.insert((*it)[1].str());
  }
  EXPECT_GT(links, 0) << "README.md links to nothing in docs/";
  EXPECT_TRUE(broken.empty()) << "README.md links to files that do not exist: " << joined(broken);
}

}  // namespace
