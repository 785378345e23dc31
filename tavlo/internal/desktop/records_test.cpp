// The records the bound methods and desktop events hand the page, held against the TypeScript
// interfaces of the web interface's bridge (tavlo/frontend/src/host/bridge.ts): a filled record
// writes every key of its interface, no other key, and each value of the kind the interface names.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/config/agent_config.h"
#include "tavlo/internal/desktop/files/desktop.h"
#include "tavlo/internal/desktop/terminal/terminal_manager.h"
#include "tavlo/internal/desktop/update/updater.h"
#include "tavlo/pkg/vyxhserver/status.h"

namespace tavlo::desktop {
namespace {

using base::OrderedJson;

// A TypeScript type as the bridge's records use them.
struct TsType {
  enum Kind { kString, kNumber, kBoolean, kList, kObject } kind = kString;
  // A vector, because a struct cannot hold a member of its own type by value.
  std::vector<TsType> item;              // kList: the one item type
  std::map<std::string, TsType> fields;  // kObject
};

// Reads the types of TypeScript source text: object types, Array<T>, T[], string, number, boolean.
class TsReader {
 public:
  explicit TsReader(std::string text) : s_(std::move(text)) {}

  // The object type of `export interface name { ... }`; an error names what was not understood.
  base::Result<TsType> Interface(const std::string& name) {
    // The text must match exactly, with one space before the brace, so an interface with "extends"
    // is not found. The closing " {" also keeps a name from matching a longer one that starts with
    // it.
    std::string head = "export interface " + name + " {";
    size_t at = s_.find(head);
    if (at == std::string::npos) return base::Errf("no interface {}", name);
    // Leaves i_ on the brace, which Type() expects to eat. For FileEntry the head is 28 characters
    // long, so a match at 0 sets i_ to 27. As i_ is set afresh here, one reader can serve many
    // interfaces in any order.
    i_ = at + head.size() - 1;
    return Type();
  }

 private:
  // Passes over white space and "//" comments only; a block comment stays in place and ends the
  // reading with an error.
  void Skip() {
    while (i_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      } else if (s_.compare(i_, 2, "//") == 0) {
        i_ = s_.find('\n', i_);
        // A comment on a last line without a newline ends at the end of the text. Left at npos, i_
        // would make the next compare or substr throw.
        if (i_ == std::string::npos) i_ = s_.size();
      } else {
        return;
      }
    }
  }
  // On a mismatch only white space and comments are consumed, so callers can try one word after
  // another at the same place.
  bool Eat(std::string_view word) {
    Skip();
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  // Gives "" at punctuation or at the end of the text; callers take that as an error.
  std::string Name() {
    Skip();
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return s_.substr(start, i_ - start);
  }
  base::Error Unread(std::string_view what) { return base::Error(fmt::format("{} at: {}", what, s_.substr(i_, 40))); }

  // Reads one type by recursive descent, leaving i_ after it. "{ a: string; b: number[] }" becomes
  // an object whose field a is kString and whose field b is a kList with a kNumber item. An error
  // in an inner type ends the whole reading.
  base::Result<TsType> Type() {
    TsType t;
    if (Eat("{")) {
      t.kind = TsType::kObject;
      while (!Eat("}")) {
        std::string key = Name();
        // Also ends the loop on an unclosed object, where neither "}" nor a key is left to read.
        if (key.empty()) return base::Err(Unread("a key"));
        (void)Eat("?");  // a filled record writes optional keys too
        if (!Eat(":")) return base::Err(Unread("':'"));
        VYX_ASSIGN_OR_RETURN(t.fields[key], Type());
        // A semicolon, a comma or nothing may follow a field.
        if (!Eat(";")) (void)Eat(",");
      }
    } else if (Eat("Array<")) {
      VYX_ASSIGN_OR_RETURN(TsType item, Type());
      if (!Eat(">")) return base::Err(Unread("'>'"));
      t.kind = TsType::kList;
      t.item = {item};
    } else {
      std::string name = Name();
      if (name == "string") {
        t.kind = TsType::kString;
      } else if (name == "number") {
        t.kind = TsType::kNumber;
      } else if (name == "boolean") {
        t.kind = TsType::kBoolean;
      } else {
        // Names of other interfaces end here too: a nested record must be spelled out inline in
        // the bridge to be read.
        return base::Err(Unread("a type the records use"));
      }
    }
    while (Eat("[]")) t = TsType{TsType::kList, {t}, {}};
    Skip();
    // A union such as "string | null" is refused, since checking the value against its first part
    // alone would give a wrong verdict.
    if (i_ < s_.size() && s_[i_] == '|') return base::Err(Unread("a single type"));
    return t;
  }

  std::string s_;
  size_t i_ = 0;
};

// Where value differs from the type, one line each (path: what).
void Differences(const OrderedJson& value, const TsType& type, const std::string& path, std::vector<std::string>& out) {
  // Differences are collected instead of stopping at the first, though a value of the wrong kind
  // is not searched further. The path grows on the way down: a number in place of a string gives a
  // line like "Row.list[0]: not a string: 5".
  switch (type.kind) {
    case TsType::kString:
      if (!value.is_string()) out.push_back(path + ": not a string: " + value.dump());
      return;
    case TsType::kNumber:
      if (!value.is_number()) out.push_back(path + ": not a number: " + value.dump());
      return;
    case TsType::kBoolean:
      if (!value.is_boolean()) out.push_back(path + ": not a boolean: " + value.dump());
      return;
    case TsType::kList:
      if (!value.is_array()) {
        out.push_back(path + ": not a list: " + value.dump());
        return;
      }
      // Without items the loop below compares nothing, and a wrong item type would pass unseen.
      if (value.empty()) out.push_back(path + ": an empty list shows nothing (fill the record)");
      // item[0] exists for each kList that Type() builds.
      for (size_t i = 0; i < value.size(); ++i) Differences(value[i], type.item[0], fmt::format("{}[{}]", path, i), out);
      return;
    case TsType::kObject:
      if (!value.is_object()) {
        out.push_back(path + ": not an object: " + value.dump());
        return;
      }
      // Two passes are needed: this one finds keys the interface lacks and checks the values of
      // the shared ones, the next finds keys the record lacks.
      for (const auto& [key, v] : value.items()) {
        auto field = type.fields.find(key);
        if (field == type.fields.end()) {
          out.push_back(path + "." + key + ": written but not in the interface");
        } else {
          Differences(v, field->second, path + "." + key, out);
        }
      }
      for (const auto& [key, t] : type.fields) {
        if (!value.contains(key)) out.push_back(path + "." + key + ": in the interface but not written");
      }
      return;
  }
}

TEST(Records, MatchTheBridgeInterfaces) {
  const char* src = std::getenv("VYX_SOURCE_DIR");
  // The test fails, and is not skipped, where the variable naming the source folder is unset.
  ASSERT_NE(src, nullptr);
  auto text = base::ReadFile(std::string(src) + "/tavlo/frontend/src/host/bridge.ts");
  ASSERT_TRUE(text) << text.error().Message();

  // The one entry keeps the list from being empty, which Differences would report. A new field in
  // a record needs a value here that gets its key written.
  GitStatusDTO git{"main", "origin/main", 1, 2, {GitEntryDTO{"b.txt", "a.txt", "R", " "}}, 3, 4};
  UpdateInfoDTO update{{"1.0.0", "1.1.0", true}, {"2.0.0", "2.0.0", false}, true, "notes", "", 1700000000000, true};
  struct Row {
    const char* interface;
    OrderedJson written;
  } rows[] = {
      {"DesktopSettings", appcfg::ToJson(appcfg::Config{"app", "remote", "http://127.0.0.1:1", "tok", "vyxh", "127.0.0.1:2"})},
      {"ServerStatus", vyxhserver::ToJson(vyxhserver::Status{true, "127.0.0.1:2", "/data", 42, "err", "/log"})},
      {"RemoteList", RemoteReleaseDTO{"v1.2.3", {"a.md"}}.ToJson()},
      {"FileEntry", ToJson(FileEntryDTO{"a.txt", false, 12, 1700000000000})},
      {"GitStatus", ToJson(git)},
      {"TermSession", ToJson(TermSessionDTO{"t1"})},
      {"TermRead", ToJson(TermReadDTO{0, 3, "YWJj"})},
      {"UpdateInfo", update.ToJson()},
      {"UpdateProgress", UpdateProgressDTO{"tavlo", "download", 40, "下载中"}.ToJson()},
  };
  TsReader ts(*text);
  for (const Row& row : rows) {
    auto type = ts.Interface(row.interface);
    // An interface that cannot be read ends the test at once, while differences in one row let the
    // later rows run.
    ASSERT_TRUE(type) << row.interface << ": " << type.error().Message();
    std::vector<std::string> diffs;
    Differences(row.written, *type, row.interface, diffs);
    // Joined into one text, so that a failure prints each difference of the row.
    std::string all;
    for (const std::string& d : diffs) all += d + "\n";
    EXPECT_EQ(all, "");
  }
}

}  // namespace
}  // namespace tavlo::desktop
