#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {

KeyEv K(Key key) { return KeyEv{key, 0}; }
KeyEv R(char32_t rune) { return KeyEv{Key::kRune, rune}; }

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
      {{esc}, {K(Key::kEsc)}},
      {{esc, "[A"}, {K(Key::kEsc), R('['), R('A')}},
      {{esc + "a"}, {R('a')}},
      {{esc + "\r"}, {K(Key::kAltEnter)}},
      {{esc + esc}, {K(Key::kEsc), K(Key::kEsc)}},
      {{esc + esc + "[A"}, {K(Key::kEsc), K(Key::kUp)}},
      {{esc + esc + "\xc3\xa9"}, {K(Key::kEsc), R(0xE9)}},
      {{esc + "[1;5A"}, {K(Key::kUp)}},
      {{esc + "[3;5~"}, {K(Key::kDelete)}},
      {{esc + "[9~x"}, {R('x')}},
      {{esc + "[5~" + esc + "[6~" + esc + "[2~" + esc + "[1~" + esc + "[4~"},
       {K(Key::kPgUp), K(Key::kPgDn), K(Key::kInsert), K(Key::kHome), K(Key::kEnd)}},
      {{esc + "[Z" + esc + "[H" + esc + "[F"}, {K(Key::kShiftTab), K(Key::kHome), K(Key::kEnd)}},
      {{esc + "OA" + esc + "OP" + esc + "OS"}, {K(Key::kUp), K(Key::kF1), K(Key::kF4)}},
      {{esc + "O"}, {}},  // waits for its third byte
      {{esc + "O", "x"}, {K(Key::kEsc), R('O'), R('x')}},
      {{esc + "[200~a\r\nb\rc" + esc + "[201~"}, {PasteEv{"a\nb\nc"}}},
      {{esc + "[200~ab", "c" + esc + "[20", "1~x"}, {PasteEv{"abc"}, R('x')}},
      {{esc + "[200~never ends", "x\r"}, {}},  // a paste in progress holds back later keys
      {{esc + "[<0;10;5M"}, {MouseEv{"press", 0, 9, 4}}},
      {{esc + "[<0;10;5m"}, {MouseEv{"release", 0, 9, 4}}},
      {{esc + "[<32;3;4M"}, {MouseEv{"motion", 0, 2, 3}}},
      {{esc + "[<64;1;1M" + esc + "[<65;1;1M" + esc + "[<70;1;1M"},
       {MouseEv{"wheel", 0, 0, 0}, MouseEv{"wheel", 1, 0, 0}, MouseEv{"wheel", 1, 0, 0}}},
      {{esc + "[<0;10M"}, {}},
      {{esc + "[M!!!"}, {R('!'), R('!'), R('!')}},  // the old mouse report
      {{esc + "[12;40R"}, {}},                                      // a cursor-position report
      {{std::string("\x08\x7f\x00\n\t\r", 6)}, {K(Key::kCtrlH), K(Key::kBackspace), K(Key::kCtrlAt), K(Key::kCtrlJ), K(Key::kTab), K(Key::kEnter)}},
      {{"\x03\x1c\x1f"}, {K(Key::kCtrlC), K(Key::kCtrlBackslash), K(Key::kCtrlUnderscore)}},
      {{" "}, {KeyEv{Key::kSpace, U' '}}},
      {{"\xc3\xa9"}, {R(0xE9)}},
      // A character cut by the read waits for the rest; a cut that cannot be completed is dropped.
      {{"\xc3", "\xa9"}, {R(0xE9)}},
      {{"\xe4\xb8", "\xad"}, {R(0x4E2D)}},
      {{"\xe4", "\xb8", "\xad" "a"}, {R(0x4E2D), R('a')}},
      {{"\xf0\x9f", "\x98\x80"}, {R(0x1F600)}},
      {{esc + "\xc3", "\xa9"}, {R(0xE9)}},
      {{"\xe4\xb8", "a"}, {R('a')}},
      {{"\xe4\x41"}, {R('A')}},
      {{"\xc3"}, {}},
      {{"\xef\xbf\xbd"}, {R(0xFFFD)}},
      {{"\xff" "a"}, {R('a')}},
      {{"中"}, {R(0x4E2D)}},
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
      "\x1b\x1b\xc3\xa9\x1b\x1b\x1bz",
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
  EXPECT_EQ(got, std::vector<Event>{R('a')});
  // What was pending is gone; decoding starts afresh.
  EXPECT_TRUE(decoder.Feed("A", [&](Event ev) {
    got.push_back(std::move(ev));
    return true;
  }));
  EXPECT_EQ(got, (std::vector<Event>{R('a'), R('A')}));
}

TEST(Decode, CtrlKeys) {
  EXPECT_EQ(CtrlKey(1), Key::kCtrlA);
  EXPECT_EQ(CtrlKey(11), Key::kCtrlK);
  EXPECT_EQ(CtrlKey(26), Key::kCtrlZ);
  EXPECT_EQ(CtrlKey(9), Key::kTab);
  EXPECT_EQ(CtrlKey(13), Key::kEnter);
  EXPECT_EQ(CtrlKey(27), std::nullopt);
  EXPECT_EQ(CtrlKey(29), Key::kCtrlRightBracket);
  EXPECT_EQ(CtrlKey(30), Key::kCtrlCaret);
  EXPECT_EQ(CtrlKey(127), Key::kBackspace);
  EXPECT_EQ(CtrlKey('a'), std::nullopt);
  EXPECT_EQ(CtrlKey(200), std::nullopt);
}

TEST(Decode, ControlSequenceWithoutFinalByteWithinTheCap) {
  std::string seq = "\x1b[" + std::string(kMaxCSI - 3, '1');
  EXPECT_EQ(ParseEvent(seq).consumed, 0u);  // still within reach: wait
  seq += "1";
  EXPECT_EQ(seq.size(), kMaxCSI);
  Parsed p = ParseEvent(seq);
  EXPECT_EQ(p.consumed, 1u);
  EXPECT_EQ(p.event, Event(K(Key::kEsc)));
  // Decoding goes on behind the ESC.
  EXPECT_EQ(DecodeChunks({seq + "x"}).back(), Event(R('x')));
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
