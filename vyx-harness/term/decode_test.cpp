#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {

KeyEv K(std::string name, char32_t rune = 0) { return KeyEv{std::move(name), rune}; }

// Decodes chunk after chunk as the input task does: pending bytes carry over between chunks.
std::vector<Event> DecodeChunks(const std::vector<std::string>& chunks) {
  std::vector<Event> out;
  std::string pending;
  for (const std::string& chunk : chunks) {
    pending += chunk;
    std::string_view rest = pending;
    while (!rest.empty()) {
      Parsed p = ParseEvent(rest);
      if (p.consumed == 0) break;
      if (p.event) out.push_back(*p.event);
      rest.remove_prefix(p.consumed);
    }
    pending = std::string(rest);
  }
  return out;
}

struct Case {
  std::vector<std::string> chunks;
  std::vector<Event> want;
};

TEST(Decode, Table) {
  const std::string esc = "\x1b";
  std::vector<Case> cases = {
      {{esc}, {K("esc")}},
      {{esc, "[A"}, {K("esc"), K("[", '['), K("A", 'A')}},
      {{esc + "a"}, {K("a", 'a')}},
      {{esc + "\r"}, {K("esc"), K("enter")}},
      {{esc + esc}, {K("esc"), K("esc")}},
      {{esc + esc + "[A"}, {K("esc"), K("up")}},
      {{esc + "[1;5A"}, {K("up")}},
      {{esc + "[3;5~"}, {K("delete")}},
      {{esc + "[9~x"}, {K("x", 'x')}},
      {{esc + "[5~" + esc + "[6~" + esc + "[2~" + esc + "[1~" + esc + "[4~"},
       {K("pgup"), K("pgdn"), K("insert"), K("home"), K("end")}},
      {{esc + "[Z" + esc + "[H" + esc + "[F"}, {K("shift+tab"), K("home"), K("end")}},
      {{esc + "OA" + esc + "OP" + esc + "OS"}, {K("up"), K("f1"), K("f4")}},
      {{esc + "O"}, {}},  // waits for its third byte
      {{esc + "O", "x"}, {K("esc"), K("O", 'O'), K("x", 'x')}},
      {{esc + "[200~a\r\nb\rc" + esc + "[201~"}, {PasteEv{"a\nb\nc"}}},
      {{esc + "[200~ab", "c" + esc + "[20", "1~x"}, {PasteEv{"abc"}, K("x", 'x')}},
      {{esc + "[200~never ends", "x\r"}, {}},  // a paste in progress holds back later keys
      {{esc + "[<0;10;5M"}, {MouseEv{"press", 0, 9, 4}}},
      {{esc + "[<0;10;5m"}, {MouseEv{"release", 0, 9, 4}}},
      {{esc + "[<32;3;4M"}, {MouseEv{"motion", 0, 2, 3}}},
      {{esc + "[<64;1;1M" + esc + "[<65;1;1M" + esc + "[<70;1;1M"},
       {MouseEv{"wheel", 0, 0, 0}, MouseEv{"wheel", 1, 0, 0}, MouseEv{"wheel", 1, 0, 0}}},
      {{esc + "[<0;10M"}, {}},
      {{esc + "[M!!!"}, {K("!", '!'), K("!", '!'), K("!", '!')}},  // the old mouse report
      {{esc + "[12;40R"}, {}},                                      // a cursor-position report
      {{std::string("\x08\x7f\x00\n\t\r", 6)}, {K("ctrl+h"), K("backspace"), K("ctrl+@"), K("ctrl+j"), K("tab"), K("enter")}},
      {{"\x03\x1c\x1f"}, {K("ctrl+c"), K("ctrl+\\"), K("ctrl+_")}},
      {{" "}, {K("space", ' ')}},
      {{"\xc3\xa9"}, {K("\xc3\xa9", 0xE9)}},
      {{"\xc3", "\xa9"}, {}},  // a character cut by the read: both bytes dropped
      {{"\xef\xbf\xbd"}, {K("\xef\xbf\xbd", 0xFFFD)}},
      {{"\xff" "a"}, {K("a", 'a')}},
      {{"中"}, {K("中", 0x4E2D)}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& ch : c.chunks) shown += "|" + ch;
    EXPECT_EQ(DecodeChunks(c.chunks), c.want) << shown;
  }
}

TEST(Decode, CtrlNames) {
  EXPECT_EQ(CtrlName(1), "ctrl+a");
  EXPECT_EQ(CtrlName(26), "ctrl+z");
  EXPECT_EQ(CtrlName(27), "");
  EXPECT_EQ(CtrlName(29), "ctrl+]");
  EXPECT_EQ(CtrlName(30), "ctrl+^");
  EXPECT_EQ(CtrlName('a'), "");
  EXPECT_EQ(CtrlName(200), "");
}

TEST(Decode, ControlSequenceWithoutFinalByteWithinTheCap) {
  std::string seq = "\x1b[" + std::string(kMaxCSI - 3, '1');
  EXPECT_EQ(ParseEvent(seq).consumed, 0u);  // still within reach: wait
  seq += "1";
  EXPECT_EQ(seq.size(), kMaxCSI);
  Parsed p = ParseEvent(seq);
  EXPECT_EQ(p.consumed, 1u);
  EXPECT_EQ(p.event, Event(K("esc")));
  // Decoding goes on behind the ESC.
  EXPECT_EQ(DecodeChunks({seq + "x"}).back(), Event(K("x", 'x')));
}

TEST(Decode, PasteWithoutEndMarkerIsCutAtTheCap) {
  std::string start = "\x1b[200~";
  std::string body(kMaxPaste - 1, 'a');
  EXPECT_EQ(ParseEvent(start + body).consumed, 0u);
  body += "\r\nb";
  Parsed p = ParseEvent(start + body);
  ASSERT_TRUE(p.event);
  EXPECT_TRUE(p.paste_cut);
  EXPECT_EQ(p.consumed, start.size() + kMaxPaste);
  const std::string& text = std::get<PasteEv>(*p.event).text;
  EXPECT_EQ(text.size(), kMaxPaste);
  EXPECT_EQ(text.back(), '\n');  // the CR at the cut
}

}  // namespace
}  // namespace vyx::term
