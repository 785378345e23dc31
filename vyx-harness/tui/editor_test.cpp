/*
 * Checks the editor through its public calls: what an insertion leaves in Value, where the cursor
 * ends up, and what Render draws from it. The cases build on state left by earlier steps in the
 * same test, so a changed step shifts the expectations after it. Expected cursors are written as
 * prompt width plus columns of text, such as 2 + 17.
 */
#include "vyx-harness/tui/editor.h"

#include <gtest/gtest.h>

#include <string>

namespace vyx::tui {
namespace {

TEST(Editor, InsertTurnsLineEndsIntoBlanksAndCleansControls) {
  Editor e;
  e.Insert("a\r\nb\nc");
  EXPECT_EQ(e.Value(), "a b c");
  EXPECT_EQ(e.Cursor(), 5);
  e.Reset();
  // A pasted escape sequence, DEL and a C1 character never reach a frame; a tab is kept as
  // pasted and drawn as a blank.
  e.prompt = "> ";
  // This leaves 17 code points: the bytes C2 9B are the UTF-8 form of U+009B and so give a single
  // U+FFFD, and the final CR gives another because it has no LF after it.
  e.Insert("x\x1b[8mhidden\ty\x7f\xc2\x9bz\r");
  EXPECT_EQ(e.Value(), "x\uFFFD[8mhidden\ty\uFFFD\uFFFDz\uFFFD");
  EXPECT_EQ(e.Render(40).text, "> x\uFFFD[8mhidden y\uFFFD\uFFFDz\uFFFD");
  EXPECT_EQ(e.Render(40).cursor, 2 + 17);
  e.SetValue("p\tq\x1b");
  EXPECT_EQ(e.Value(), "p\tq\uFFFD");
  EXPECT_EQ(e.Cursor(), 4);
  EditKey(e, term::KeyEv{term::Key::kRune, 0x07});  // a typed control character is cleaned too
  EXPECT_EQ(e.Value(), "p\tq\uFFFD\uFFFD");
}

TEST(Editor, MultiLineKeepsLineFeedsAndDrawsThemAsMarks) {
  Editor e;
  e.multiline = true;
  e.prompt = "> ";
  e.Insert("a\r\nb\rc\nd\x1b");
  EXPECT_EQ(e.Value(), "a\nb\nc\nd\uFFFD");
  e.InsertRune(U'\n');
  EXPECT_EQ(e.Value(), "a\nb\nc\nd\uFFFD\n");
  EXPECT_EQ(e.Render(40).text, "> a↵b↵c↵d\uFFFD↵");
  EXPECT_EQ(e.Render(40).cursor, 2 + 9);
  e.SetValue("x\ny");
  EXPECT_EQ(e.Value(), "x\ny");
  // A pasted table keeps its tabs: only its line ends change.
  e.Reset();
  e.Insert("col1\tcol2\r\nv1\tv2");
  EXPECT_EQ(e.Value(), "col1\tcol2\nv1\tv2");
  EXPECT_EQ(e.Render(40).text, "> col1 col2↵v1 v2");
  EXPECT_EQ(e.Render(40).cursor, 2 + 15);
}

TEST(Editor, WordsAndKills) {
  Editor e;
  e.SetValue("foo  bar");
  EXPECT_EQ(e.WordStart(), 5);
  e.KillWord();
  EXPECT_EQ(e.Value(), "foo  ");
  EXPECT_EQ(e.Cursor(), 5);
  e.SetValue("foo  bar");
  e.WordLeft();
  EXPECT_EQ(e.Cursor(), 5);
  e.Home();
  e.WordRight();
  EXPECT_EQ(e.Cursor(), 3);
  e.Home();
  e.Backspace();
  EXPECT_EQ(e.Value(), "foo  bar");
  e.End();
  e.Delete();
  EXPECT_EQ(e.Value(), "foo  bar");
  // Two steps left from 8 put the cursor at 6, so the kill takes "ar"; one more step puts it at 5,
  // and killing to the start takes "foo" and both blanks.
  e.Left();
  e.Left();
  e.KillToEnd();
  EXPECT_EQ(e.Value(), "foo  b");
  e.Left();
  e.KillToStart();
  EXPECT_EQ(e.Value(), "b");
  EXPECT_EQ(e.Cursor(), 0);
}

TEST(Editor, EditKeys) {
  Editor e;
  using term::Key;
  for (term::KeyEv key : std::vector<term::KeyEv>{{Key::kRune, 'a'},
                                                  {Key::kSpace, ' '},
                                                  {Key::kRune, U'中'},
                                                  {Key::kLeft, 0},
                                                  {Key::kCtrlA, 0},
                                                  {Key::kRune, 'b'},
                                                  {Key::kEnter, 0},
                                                  {Key::kEnd, 0},
                                                  {Key::kBackspace, 0}}) {
    EditKey(e, key);
  }
  // The keys first give "a 中", then "b" goes in front; enter carries no code point and changes
  // nothing, and backspace at the end removes the wide character as one unit.
  EXPECT_EQ(e.Value(), "ba ");
  EditKey(e, term::KeyEv{Key::kLeft, 0});
  EditKey(e, term::KeyEv{Key::kCtrlU, 0});
  EXPECT_EQ(e.Value(), " ");
  EditKey(e, term::KeyEv{Key::kCtrlE, 0});
  EditKey(e, term::KeyEv{Key::kCtrlW, 0});
  EXPECT_EQ(e.Value(), "");
}

TEST(Editor, Render) {
  Editor e;
  e.prompt = "> ";
  std::string line = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  e.SetValue(line);
  auto r = e.Render(20);
  EXPECT_EQ(r.text, "> " + line.substr(12));
  EXPECT_EQ(r.cursor, 20);
  e.Home();
  r = e.Render(20);
  EXPECT_EQ(r.text, "> " + line.substr(0, 18));
  EXPECT_EQ(r.cursor, 2);
  // Narrower than the prompt: one column of text.
  r = e.Render(1);
  EXPECT_EQ(r.text, "> a");

  Editor wide;
  wide.SetValue("中文字体");  // 8 columns
  // The offset is 8 - 5 = 3: 中 ends at column 2 and is dropped, while 文 covers columns 3 and 4 and
  // stays because its end lies past 3.
  r = wide.Render(5);
  EXPECT_EQ(r.text, "文字体");  // the character straddling the window's left edge is kept whole
  EXPECT_EQ(r.cursor, 5);

  Editor secret;
  secret.SetValue("sk-123");
  secret.Left();
  r = secret.Masked(U'•').Render(20);
  EXPECT_EQ(r.text, "••••••");
  EXPECT_EQ(r.cursor, 5);
  EXPECT_EQ(secret.Value(), "sk-123");
}

TEST(Editor, SliceByWidth) {
  std::u32string text = U"\u0301a中b";
  EXPECT_EQ(SliceByWidth(text, 0, 4), "a中b");  // the mark at column 0 is skipped
  // The four code points end at columns 0, 1, 3 and 4, so after 2 come 中 and b; with an upper
  // limit of 2, 中 ends too late and stops the walk.
  EXPECT_EQ(SliceByWidth(text, 2, 4), "中b");
  EXPECT_EQ(SliceByWidth(text, 0, 2), "a");
}

}  // namespace
}  // namespace vyx::tui
