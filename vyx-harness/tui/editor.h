// Editor is the one-line text editor of the full-screen interfaces: the chat's input line, the
// free-text field of question forms and the fields of the model page. The line is kept as code
// points with a cursor (0 <= cursor <= Len()); Render shows a window of it that fits a width.
//
// Every insertion is cleaned, so no control character ever reaches a frame through an editor: a
// tab is kept (a pasted table or code goes on as pasted) and drawn as a blank, any other control
// character (C0, DEL, C1) becomes U+FFFD; Insert also turns CR LF and LF into one blank each. A
// multi-line editor (the chat's input) keeps line feeds instead (CR LF and a lone CR become one)
// and draws each as "↵". Word boundaries are plain blanks (U+0020) only.
//
// Not thread-safe: an editor belongs to its event-loop task.
#pragma once

#include <string>
#include <string_view>

#include "vyx-harness/term/input.h"

namespace vyx::tui {

class Editor {
 public:
  // Drawn before the line: "> " for the chat, "! " in command mode, "答: " in question forms.
  std::string prompt;
  // Line feeds are kept (pasted blocks, Alt+Enter): set before the first insertion.
  bool multiline = false;

  int Len() const { return static_cast<int>(buf_.size()); }
  int Cursor() const { return cur_; }
  void Reset();
  std::string Value() const;
  // The line becomes text (cleaned); the cursor goes to its end.
  void SetValue(std::string_view text);
  // Inserts text at the cursor (CR LF and LF as one blank each, or as one line feed in a
  // multi-line editor, then cleaned); the cursor moves past it.
  void Insert(std::string_view text);
  // Inserts one character at the cursor (cleaned; a line feed stays in a multi-line editor).
  void InsertRune(char32_t r);

  void Home() { cur_ = 0; }
  void End() { cur_ = Len(); }
  void Left();
  void Right();
  void Backspace();
  void Delete();
  void KillToEnd();
  void KillToStart();
  // From the cursor left over blanks, then over non-blanks: the position reached.
  int WordStart() const;
  void KillWord();
  void WordLeft() { cur_ = WordStart(); }
  void WordRight();

  struct Rendered {
    std::string text;  // prompt and the visible window of the line
    int cursor = 0;    // the cursor's column within text
  };
  // The window moves only when the cursor would leave it on the right, and then keeps the cursor
  // at its right edge. A width smaller than the prompt leaves one column for the line.
  Rendered Render(int width) const;

  // A copy whose every character is mask (same length, same cursor): for secret fields.
  Editor Masked(char32_t mask) const;

 private:
  char32_t Clean(char32_t r) const;
  std::u32string Decode(std::string_view text) const;

  std::u32string buf_;
  int cur_ = 0;
};

// The code points of text whose end column (running sum of term::RuneWidth) lies after from and
// at most at to, as UTF-8. A wide character straddling from is kept whole; zero-width characters
// at column 0 are skipped.
std::string SliceByWidth(std::u32string_view text, int from, int to);

// The editing keys shared by form fields: end/ctrl+e, home/ctrl+a, left, right, delete, ctrl+k,
// ctrl+u, ctrl+w, backspace; any other key with a code point inserts it (space included); other
// named keys do nothing.
void EditKey(Editor& editor, const term::KeyEv& key);

}  // namespace vyx::tui
