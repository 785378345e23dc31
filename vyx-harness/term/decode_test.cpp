#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {

KeyEv K(std::string name, char32_t rune = 0) { return KeyEv{std::move(name), rune}; }

// Decodes chunk after chunk as the input task does, one read per chunk.
std::vector<Event> DecodeChunks(const std::vector<std::string>& chunks) {
  std::vector<Event> out;
  Decoder decoder;
  for (const std::string& chunk : chunks) {
    decoder.Feed(chunk, [&](Event ev) {
      out.push_back(std::move(ev));
      return true;
    });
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
      {{esc + "\r"}, {K("alt+enter")}},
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
      // A character cut by the read waits for the rest; a cut that cannot be completed is dropped.
      {{"\xc3", "\xa9"}, {K("\xc3\xa9", 0xE9)}},
      {{"\xe4\xb8", "\xad"}, {K("中", 0x4E2D)}},
      {{"\xe4", "\xb8", "\xad" "a"}, {K("中", 0x4E2D), K("a", 'a')}},
      {{"\xf0\x9f", "\x98\x80"}, {K("\xf0\x9f\x98\x80", 0x1F600)}},
      {{esc + "\xc3", "\xa9"}, {K("\xc3\xa9", 0xE9)}},
      {{"\xe4\xb8", "a"}, {K("a", 'a')}},
      {{"\xe4\x41"}, {K("A", 'A')}},
      {{"\xc3"}, {}},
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

// A read may end anywhere (inside a character, a control sequence, a paste): cut in two at every
// place except right after an ESC byte (a lone Esc key by design), the events are those of the
// whole.
TEST(Decode, CutAnywhereButAfterEscGivesTheEventsOfTheWhole) {
  const std::string texts[] = {
      "中文输入，é à ü 😀 ok",
      "a\x1b[A\x1b[1;5Bb\x1bOP\x1b[<0;10;5M\x1b[<64;1;1M\x1b[3~",
      "x\x1b[200~粘贴\r\n文字\x1b[201~y",
      "\x1b\xc3\xa9\x1bz\xe4\xb8\xad\xff\xe4\x41\x03",
  };
  for (const std::string& text : texts) {
    std::vector<Event> whole = DecodeChunks({text});
    for (size_t cut = 1; cut < text.size(); ++cut) {
      if (text[cut - 1] == '\x1b') continue;
      EXPECT_EQ(DecodeChunks({text.substr(0, cut), text.substr(cut)}), whole)
          << testing::PrintToString(text) << " cut at " << cut;
    }
    // One byte per read.
    std::vector<std::string> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && text[i - 1] == '\x1b') {
        bytes.back() += text[i];
      } else {
        bytes.emplace_back(1, text[i]);
      }
    }
    EXPECT_EQ(DecodeChunks(bytes), whole) << testing::PrintToString(text);
  }
}

TEST(Decode, DecoderStopsWhenTheEventsAreRefused) {
  Decoder decoder;
  std::vector<Event> got;
  EXPECT_FALSE(decoder.Feed("ab\x1b[", [&](Event ev) {
    got.push_back(std::move(ev));
    return false;
  }));
  EXPECT_EQ(got, std::vector<Event>{K("a", 'a')});
  // What was pending is gone; decoding starts afresh.
  EXPECT_TRUE(decoder.Feed("A", [&](Event ev) {
    got.push_back(std::move(ev));
    return true;
  }));
  EXPECT_EQ(got, (std::vector<Event>{K("a", 'a'), K("A", 'A')}));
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
