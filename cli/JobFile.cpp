/*
 * Reads a job file, a small strict subset of TOML, into the items from which CLI11 fills a
 * subcommand's options. StrictJob goes through the file line by line and gives each line a
 * LineReader, which cuts it into a table header, a key and a value. The key is then looked up
 * among the subcommand's own options, and the value's type is checked against what that option
 * takes. The first mistake ends the reading with a CLI::ConfigError that begins with the file and
 * line. Lines under [labels] are gathered into one "label" item, added last.
 */
#include "cli/JobFile.h"

#include <cctype>
#include <map>
#include <optional>

namespace kestrava::cli {
namespace {

// What a key's value must be, from its option.
enum class ValueKind { Text, Number, Flag, List };

// The order of the tests matters: an option that may stand without a value is a flag whatever its
// type name says, and one that takes several items is a list even if they are numbers. What
// matches no test is Text, so a new numeric type name has to be added here or its values would
// need quotes.
ValueKind KindOf(const CLI::Option& option) {
  if (option.get_expected_min() == 0) return ValueKind::Flag;
  if (option.get_items_expected_max() > 1) return ValueKind::List;
  const std::string type = option.get_type_name();
  if (type.find("FLOAT") != std::string::npos || type.find("INT") != std::string::npos ||
      type.find("NUMBER") != std::string::npos || type == "SECONDS") {
    return ValueKind::Number;
  }
  return ValueKind::Text;
}

const char* KindWord(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text:
      return "a text in quotes";
    case ValueKind::Number:
      return "a number";
    case ValueKind::Flag:
      return "true or false";
    case ValueKind::List:
      return "a list in brackets, e.g. [\"a\", \"b\"]";
  }
  return "";
}

// One line's value, as it was written.
struct Value {
  enum class Type { Text, Number, Bool, List } type = Type::Text;
  std::vector<std::string> items;  // one, or a list's
};

// Reads a job file's lines: `key = value`, `# comment`, blank lines. A value
// is a quoted text ("..." with backslash escapes, or '...' as it stands), a
// number, true or false, or a list of texts on one line. Anything else is an
// error naming the line.
class LineReader {
 public:
  // `line` is kept by reference and must outlive the reader; `where` leads every error, e.g.
  // "job.toml:3: ".
  LineReader(std::string where, const std::string& line) : where_(std::move(where)), line_(line) {}

  // False for a blank or comment line. A quoted key ("a:b" = ...) is
  // taken when `quotedToo` (a table's keys name slots).
  bool Key(std::string* key, bool quotedToo = false) {
    SkipBlanks();
    if (AtEnd() || line_[at_] == '#') return false;
    if (quotedToo && (line_[at_] == '"' || line_[at_] == '\'')) {
      *key = Quoted();
      if (key->empty()) Fail("an empty key");
      return Equals(*key);
    }
    const std::size_t start = at_;
    // A bare key ends at the first character outside letters, digits, "-" and "_". A slot name
    // such as a:b therefore needs quotes, since without them the ":" is met where "=" is expected.
    while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(line_[at_])) || line_[at_] == '-' ||
                        line_[at_] == '_')) {
      ++at_;
    }
    *key = line_.substr(start, at_ - start);
    if (key->empty()) Fail("a key (a name such as greeting-wait) was expected");
    return Equals(*key);
  }

  // A table's header, "[name]", or nullopt when the line is none.
  std::optional<std::string> Table() {
    // Called before Key on the same reader: when the line is no header, only leading blanks have
    // been passed, and Key goes on from there. The name is taken as it stands between the
    // brackets, so "[ labels ]" is not "labels".
    SkipBlanks();
    if (AtEnd() || line_[at_] != '[') return std::nullopt;
    const std::size_t close = line_.find(']', at_);
    if (close == std::string::npos) Fail("the table's name is not closed with \"]\"");
    std::string name = line_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    SkipBlanks();
    if (!AtEnd() && line_[at_] != '#') Fail("more follows the table's name");
    return name;
  }

  // The items stay text, numbers and true or false included; `type` only records how the value was
  // written, for the caller to check.
  Value ReadValue() {
    SkipBlanks();
    if (AtEnd()) Fail("the value is missing");
    Value value;
    const char c = line_[at_];
    if (c == '[') {
      value.type = Value::Type::List;
      ++at_;
      for (;;) {
        SkipBlanks();
        // Tested at the start of each round, so "[]" gives no items and a comma before the bracket
        // is accepted: ["a", "b",] gives two.
        if (!AtEnd() && line_[at_] == ']') {
          ++at_;
          break;
        }
        if (AtEnd()) Fail("the list is not closed with \"]\" on its line");
        value.items.push_back(Quoted());
        SkipBlanks();
        if (!AtEnd() && line_[at_] == ',') {
          ++at_;
        } else if (AtEnd() || line_[at_] != ']') {
          Fail("\",\" or \"]\" was expected in the list");
        }
      }
    } else if (c == '"' || c == '\'') {
      value.items.push_back(Quoted());
    } else {
      // A bare word ends at a blank or at "#", so "5#x" reads as 5 with a comment. "5 6" stops
      // after the 5 and is refused below for what follows.
      const std::size_t start = at_;
      while (!AtEnd() && !std::isspace(static_cast<unsigned char>(line_[at_])) &&
             line_[at_] != '#') {
        ++at_;
      }
      const std::string word = line_.substr(start, at_ - start);
      if (word == "true" || word == "false") {
        value.type = Value::Type::Bool;
      } else if (IsNumber(word)) {
        value.type = Value::Type::Number;
      } else {
        Fail("\"" + word + "\" is no value: a text goes in quotes");
      }
      value.items.push_back(word);
    }
    SkipBlanks();
    if (!AtEnd() && line_[at_] != '#')
      Fail("more follows the value: \"" + line_.substr(at_) + "\"");
    return value;
  }

  // Does not return, so the parsing code can go on after a call as if the condition had held.
  [[noreturn]] void Fail(const std::string& what) const { throw CLI::ConfigError(where_ + what); }

 private:
  bool Equals(const std::string& key) {
    SkipBlanks();
    if (AtEnd() || line_[at_] != '=') Fail("\"=\" was expected after " + key);
    ++at_;
    return true;
  }

  bool AtEnd() const { return at_ >= line_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
  }

  // Accepts an optional leading sign, digits and at most one dot: "-1.5" and "5." pass, while ".",
  // "1.2.3", "1e5" and "0x10" do not. Whether the number suits its option is not judged here.
  static bool IsNumber(const std::string& word) {
    if (word.empty()) return false;
    std::size_t digits = 0, dots = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        ++digits;
      } else if (c == '.') {
        ++dots;
      } else if (!((c == '-' || c == '+') && i == 0)) {
        return false;
      }
    }
    return digits > 0 && dots <= 1;
  }

  // Expects at_ on the opening quote and leaves it just past the closing one. The other kind of
  // quote is an ordinary character inside the text.
  std::string Quoted() {
    if (AtEnd() || (line_[at_] != '"' && line_[at_] != '\'')) Fail("a text in quotes was expected");
    const char quote = line_[at_++];
    std::string text;
    for (;;) {
      if (AtEnd()) Fail("the text is not closed with " + std::string(1, quote) + " on its line");
      const char c = line_[at_++];
      if (c == quote) return text;
      // In single quotes a backslash is an ordinary character, so 'C:\new' keeps it; in double
      // quotes the same \n would become a line feed.
      if (c != '\\' || quote == '\'') {
        text += c;
        continue;
      }
      if (AtEnd()) Fail("a backslash ends the line");
      const char e = line_[at_++];
      switch (e) {
        case '"':
        case '\\':
          text += e;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        default:
          Fail(std::string("\"\\") + e +
               "\" is no escape: write a Windows path in single quotes, e.g. 'C:\\fw\\a.hex'");
      }
    }
  }

  const std::string where_;
  const std::string& line_;
  std::size_t at_ = 0;
};

// Takes over only the reading side of CLI11's TOML format; whatever else ConfigTOML does is
// inherited.
class StrictJob final : public CLI::ConfigTOML {
 public:
  StrictJob(CLI::App& app, std::string command) : app_(app), command_(std::move(command)) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    const std::string file = FileName();
    const CLI::App* command = app_.get_subcommand(command_);
    std::map<std::string, int> given;     // key -> its line
    std::map<std::string, int> labelled;  // [labels]: slot -> its line
    std::vector<CLI::ConfigItem> read;
    CLI::ConfigItem labels;
    labels.parents = {command_};
    labels.name = "label";
    bool inLabels = false;
    std::string line;
    // A new reader for each line, because it holds a position in that line and `line` is refilled
    // on each round. Numbers start at 1, as editors count them.
    for (int number = 1; std::getline(input, line); ++number) {
      LineReader reader(file + ":" + std::to_string(number) + ": ", line);
      if (const auto table = reader.Table()) {
        if (*table != "labels")
          reader.Fail("[" + *table + "] is no table of a job (one: [labels])");
        if (inLabels || !labels.inputs.empty()) reader.Fail("[labels] is given twice");
        if (given.count("label")) reader.Fail("[labels] and label = ... are one thing: give one");
        // Never set back: from here to the end of the file each key is a slot, so the job's other
        // keys must stand above [labels]. A later "retries = 2" fails as a label that is not a
        // quoted text.
        inLabels = true;
        given.emplace("label", number);
        continue;
      }
      std::string key;
      if (inLabels) {
        // "slot name" = "A1": the short label the operator reads for it.
        if (!reader.Key(&key, true)) continue;
        if (const auto first = labelled.find(key); first != labelled.end()) {
          reader.Fail("the slot \"" + key + "\" is labelled twice (first on line " +
                      std::to_string(first->second) + ")");
        }
        labelled.emplace(key, number);
        const Value value = reader.ReadValue();
        if (value.type != Value::Type::Text) reader.Fail("a slot's label is a text in quotes");
        // Each slot becomes one input of the single label item: "left" = "A1" gives "left=A1".
        labels.inputs.push_back(key + "=" + value.items.front());
        continue;
      }
      if (!reader.Key(&key)) continue;
      // Looked up before the value is read, so a misspelt key is reported as such even when its
      // value is wrong too.
      const CLI::Option* option = Find(*command, key);
      if (!option) reader.Fail("\"" + key + "\" is no key of a job (" + KeyList(*command) + ")");
      if (const auto first = given.find(key); first != given.end()) {
        reader.Fail("\"" + key + "\" is given twice (first on line " +
                    std::to_string(first->second) + ")");
      }
      given.emplace(key, number);
      const Value value = reader.ReadValue();
      const ValueKind kind = KindOf(*option);
      if (!Fits(value, kind)) {
        reader.Fail("\"" + key + "\" takes " + KindWord(kind));
      }
      CLI::ConfigItem& item = read.emplace_back();
      // Names the subcommand as the item's owner, since the option was found there and not on the
      // top-level app.
      item.parents = {command_};
      item.name = key;
      item.inputs = value.items;
    }
    // Without labels no item is added, so an empty [labels] table leaves the option as if it had
    // not been given.
    if (!labels.inputs.empty()) read.push_back(std::move(labels));
    return read;
  }

 private:
  // The file's name as the user gave it.
  std::string FileName() const {
    // Without a config option, or before it has a value, errors speak of "job file".
    const CLI::Option* job = app_.get_config_ptr();
    return job && !job->results().empty() ? job->results().front() : "job file";
  }

  // The option a key names: its long name, or a positional's name (image).
  static std::string KeyOf(const CLI::Option& option) {
    // Only the first long name counts: a further long name of the same option is no key.
    if (!option.get_lnames().empty()) return option.get_lnames().front();
    std::string name = option.get_name(false, true);  // "IMAGE"
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  static const CLI::Option* Find(const CLI::App& command, const std::string& key) {
    for (const CLI::Option* option : command.get_options()) {
      // Hidden options are found here too, so they work as keys although KeyList does not name
      // them.
      if (KeyOf(*option) == key && key != "help") return option;
    }
    return nullptr;
  }

  // The keys a user would look for (the hidden test options left out).
  static std::string KeyList(const CLI::App& command) {
    std::string list;
    for (const CLI::Option* option : command.get_options()) {
      const std::string key = KeyOf(*option);
      // CLI11 hides an option by giving it an empty group, which is what is tested here.
      if (key.empty() || key == "help" || option->get_group().empty()) continue;
      list += (list.empty() ? "keys: " : ", ") + key;
    }
    return list;
  }

  // A list option also takes a single text, as a list of one. A text option takes no bare number:
  // a lot of 42 is written "42".
  static bool Fits(const Value& value, ValueKind kind) {
    switch (kind) {
      case ValueKind::Flag:
        return value.type == Value::Type::Bool;
      case ValueKind::Number:
        return value.type == Value::Type::Number;
      case ValueKind::List:
        return value.type == Value::Type::List || value.type == Value::Type::Text;
      case ValueKind::Text:
        return value.type == Value::Type::Text;
    }
    return false;
  }

  CLI::App& app_;
  const std::string command_;
};

}  // namespace

// The format keeps a reference to `app`, which must outlive it. `command` is looked up only when a
// file is read, and must be a subcommand of `app` by then.
std::shared_ptr<CLI::Config> JobFileFormat(CLI::App& app, const std::string& command) {
  return std::make_shared<StrictJob>(app, command);
}

}  // namespace kestrava::cli
