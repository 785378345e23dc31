/*
 * Edits a line held as code points, with cur_ counted in code points and kept between 0 and Len()
 * by each edit. Pasted text and typed characters both enter through Clean, so drawing need not
 * look for control characters again. Display columns matter only in Render and SliceByWidth, which
 * measure with term::RuneWidth. EditKey maps keys to these edits for the callers that share them.
 */
#include "vyx-harness/tui/editor.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/term/width.h"

namespace vyx::tui {
namespace {

// How a line feed of a multi-line editor is drawn.
constexpr char32_t kLineFeedMark = U'↵';

int Width(std::u32string_view s) {
  int w = 0;
  for (char32_t r : s) w += term::RuneWidth(r);
  return w;
}

}  // namespace

char32_t Editor::Clean(char32_t r) const {
  if (r == '\t' || (r == '\n' && multiline)) return r;
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return base::utf8::kReplacement;
  return r;
}

std::u32string Editor::Decode(std::string_view text) const {
  std::u32string out;
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    text.remove_prefix(size_t(d.size));
    out.push_back(Clean(d.rune));
  }
  return out;
}

void Editor::Reset() {
  buf_.clear();
  cur_ = 0;
}

std::string Editor::Value() const {
  std::string out;
  for (char32_t r : buf_) base::utf8::AppendRune(out, r);
  return out;
}

void Editor::SetValue(std::string_view text) {
  buf_ = Decode(text);
  cur_ = Len();
}

void Editor::Insert(std::string_view text) {
  // CR LF goes first, or its two halves would make two line ends. In a one-line editor a lone CR
  // does not become a blank: it stays until Clean turns it into U+FFFD.
  std::string flat = multiline ? base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n")
                               : base::ReplaceAll(base::ReplaceAll(text, "\r\n", " "), "\n", " ");
  std::u32string add = Decode(flat);
  buf_.insert(size_t(cur_), add);
  cur_ += static_cast<int>(add.size());
}

void Editor::InsertRune(char32_t r) {
  buf_.insert(buf_.begin() + cur_, Clean(r));
  ++cur_;
}

void Editor::Left() {
  if (cur_ > 0) --cur_;
}

void Editor::Right() {
  if (cur_ < Len()) ++cur_;
}

void Editor::Backspace() {
  if (cur_ == 0) return;
  buf_.erase(size_t(cur_ - 1), 1);
  --cur_;
}

void Editor::Delete() {
  if (cur_ < Len()) buf_.erase(size_t(cur_), 1);
}

void Editor::KillToEnd() { buf_.erase(size_t(cur_)); }

void Editor::KillToStart() {
  buf_.erase(0, size_t(cur_));
  cur_ = 0;
}

// In "foo  bar" with the cursor at 5, the two blanks are crossed and then "foo", giving 0; from
// the end, at 8, the walk stops at 5.
int Editor::WordStart() const {
  int i = cur_;
  while (i > 0 && buf_[size_t(i - 1)] == U' ') --i;
  while (i > 0 && buf_[size_t(i - 1)] != U' ') --i;
  return i;
}

void Editor::KillWord() {
  int start = WordStart();
  buf_.erase(size_t(start), size_t(cur_ - start));
  cur_ = start;
}

void Editor::WordRight() {
  int i = cur_;
  while (i < Len() && buf_[size_t(i)] == U' ') ++i;
  while (i < Len() && buf_[size_t(i)] != U' ') ++i;
  cur_ = i;
}

Editor::Rendered Editor::Render(int width) const {
  int p = term::StringWidth(prompt);
  int avail = width - p;
  if (avail <= 0) avail = 1;
  std::u32string shown = buf_;
  // Each replacement puts one code point for one, so cur_ still marks the same place in shown.
  std::replace(shown.begin(), shown.end(), U'\t', U' ');
  if (multiline) std::replace(shown.begin(), shown.end(), U'\n', kLineFeedMark);
  std::u32string_view line = shown;
  int c = Width(line.substr(0, size_t(cur_)));
  // A prompt of 2 columns and a width of 20 leave 18. With the cursor at column 30, offset is 12,
  // columns 13 to 30 show, and the cursor lands on 2 + 30 - 12 = 20.
  int offset = c > avail ? c - avail : 0;
  Rendered r;
  r.text = prompt + SliceByWidth(line, offset, offset + avail);
  r.cursor = std::max(p + c - offset, 0);
  return r;
}

Editor Editor::Masked(char32_t mask) const {
  Editor copy = *this;
  copy.buf_.assign(buf_.size(), mask);
  return copy;
}

std::string SliceByWidth(std::u32string_view text, int from, int to) {
  std::string out;
  int col = 0;
  for (char32_t r : text) {
    col += term::RuneWidth(r);
    // A zero-width mark ends on the same column as the character before it, so the two are kept or
    // dropped together.
    if (col <= from) continue;
    if (col > to) break;
    base::utf8::AppendRune(out, r);
  }
  return out;
}

void EditKey(Editor& e, const term::KeyEv& key) {
  using term::Key;
  if (key.key == Key::kEnd || key.key == Key::kCtrlE) e.End();
  else if (key.key == Key::kHome || key.key == Key::kCtrlA) e.Home();
  else if (key.key == Key::kLeft) e.Left();
  else if (key.key == Key::kRight) e.Right();
  else if (key.key == Key::kDelete) e.Delete();
  else if (key.key == Key::kCtrlK) e.KillToEnd();
  else if (key.key == Key::kCtrlU) e.KillToStart();
  else if (key.key == Key::kCtrlW) e.KillWord();
  else if (key.key == Key::kBackspace) e.Backspace();
  else if (key.rune != 0) e.InsertRune(key.rune);
}

}  // namespace vyx::tui
