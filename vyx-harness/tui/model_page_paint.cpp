// The model page's frame: a fixed layout of the current view, always exactly as high as the
// screen, with the bottom rule on the last row.
#include <algorithm>

#include "base/text.h"
#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/display.h"
#include "vyx-harness/tui/model_page.h"

namespace vyx::tui {
namespace {

// Appends the whole string each time, so a multi-byte character such as "─" stays intact. A count
// of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Both forms take two columns, so text does not shift when the selection moves; Paint adds the
// same 2 to its cursor columns.
std::string Marker(bool selected) { return selected ? Cyan("❯ ") : "  "; }

}  // namespace

void ScrollList(const std::function<void(std::string)>& emit, const std::vector<std::string>& items, int sel,
                int max_rows, int width) {
  int n = static_cast<int>(items.size());
  // When the items do not fit, one row is set aside for a marker. With 10 items and 5 rows,
  // visible is 4; at sel 0 that makes four items and the lower marker.
  int visible = std::max(n > max_rows ? max_rows - 1 : max_rows, 1);
  int start = 0, end = n;
  bool above = false, below = false;
  auto window = [&](int rows) {
    // Centres the window on sel and stops it at the ends. The clamp needs rows <= n, which holds
    // because this runs only when n > visible. With n 10, max_rows 5 and sel 5, the first window
    // is 3 to 7; both markers are needed, so it becomes 4 to 7: three items and two markers. A sel
    // past the last item shows the end of the list with no row marked.
    start = std::clamp(sel - rows / 2, 0, n - rows);
    end = start + rows;
    above = start > 0;
    below = end < n;
  };
  if (n > visible) {
    window(visible);
    // Both markers take a row each: one item fewer, so the list never runs past max_rows.
    if (above && below && visible > 1) window(visible - 1);
  }
  if (n > max_rows && above) emit(Dim("  ↑ …"));
  for (int i = start; i < end; ++i) emit(Marker(i == sel) + term::ClipWidth(items[size_t(i)], width - 4));
  if (n > max_rows && below) emit(Dim("  ↓ …"));
}

// Either no lines or exactly two, a blank and the text. Paint reserves the same number in
// status_rows, so the two must change together.
std::vector<std::string> ModelPage::StatusLines() const {
  if (status_.empty()) return {};
  return {"", Dim(" " + DisplayLine(status_))};
}

void ModelPage::Paint() {
  if (quit_) return;
  auto [screen_w, h] = scr_.Size();
  // The floor of 20 keeps the widths derived below positive, for instance w - 14 is at least 6.
  // Lines too wide for a narrower screen are cut at the end.
  int w = std::max(screen_w, 20);
  int status_rows = status_.empty() ? 0 : 2;
  std::vector<std::string> lines = {Bold(" 模型配置"), Dim(Repeat("─", w - 8))};
  auto emit = [&lines](std::string line) { lines.push_back(std::move(line)); };
  int cursor_row = -1, cursor_col = 0;

  if (mode_ == "providers") {
    std::vector<std::string> rows = ProviderRows();
    // Reading the providers may have ended the page, in which case no frame is drawn.
    if (quit_) return;
    emit(Dim(" ↑↓ 选择 · Enter 进入/添加 · q 退出"));
    emit("");
    ScrollList(emit, rows, sel_, h - static_cast<int>(lines.size()) - status_rows - 1, w - 4);
  } else if (mode_ == "models") {
    std::string provider = CurProvider();
    if (quit_) return;
    emit(Bold(" " + DisplayLine(provider) + " 的模型"));
    if (fetching_) emit(Dim(" ⟳ 正在检测服务端模型（GET /models）…"));
    if (!fetch_err_.empty()) emit(Red(" 检测失败: " + term::ClipWidth(DisplayLine(fetch_err_), w - 12)));
    emit(Dim(" Enter 设为默认 · r 重新获取 · Esc 返回"));
    emit("");
    std::vector<std::string> shown;
    // Only the drawn copy is converted; models_ keeps the exact names, which are what gets saved.
    for (const std::string& m : models_) shown.push_back(DisplayLine(m));
    // The 4 stands for the three action rows and the bottom rule. On 24 rows with no status or
    // fetch lines, 5 lines are already out, leaving 15 for models: 5 + 15 + 3 + 1 = 24.
    ScrollList(emit, shown, sel_, h - static_cast<int>(lines.size()) - status_rows - 4, w - 4);
    std::vector<std::string> rows = ModelRows();
    // ModelRows starts with the models, so beginning at models_.size() emits just the action rows,
    // and i still compares directly with sel_.
    for (size_t i = models_.size(); i < rows.size(); ++i) {
      emit(Marker(static_cast<int>(i) == sel_) + term::ClipWidth(rows[i], w - 8));
    }
  } else if (mode_ == "input-model" && form_) {
    emit(Dim(" 输入模型名（Enter 确认 · Esc 取消）"));
    emit("");
    Editor::Rendered r = form_->fields[0].value.Render(w - 12);
    emit("  模型名: " + r.text);
    // The field is lines[4], after the title, the rule, the hint and the blank line.
    cursor_row = 4;
    cursor_col = r.cursor + term::StringWidth("模型名: ") + 2;
  } else if (mode_ == "delete-confirm") {
    std::string provider = CurProvider();
    if (quit_) return;
    emit(Red(" 确认删除提供商 " + DisplayLine(provider) + " ？"));
    emit(Dim(" y 删除 · n/Esc 取消"));
  } else if (form_) {
    emit(Dim(" 添加提供商（Enter 下一项/提交 · Esc 取消）"));
    emit("");
    for (size_t i = 0; i < form_->fields.size(); ++i) {
      const FormField& f = form_->fields[i];
      // A secret is never drawn: one "•" per character, the cursor on the masked text.
      Editor::Rendered r = (f.secret ? f.value.Masked(U'•') : f.value).Render(w - 14);
      bool current = static_cast<int>(i) == form_->cur;
      emit(Marker(current) + term::ClipWidth(f.label + ": " + r.text, w - 4));
      if (current) {
        cursor_row = 4 + static_cast<int>(i);
        cursor_col = r.cursor + term::StringWidth(f.label + ": ") + 2;
      }
    }
  }
  for (std::string& line : StatusLines()) emit(std::move(line));

  int body = std::max(h - 1, 0);
  // Pads a short frame and cuts a long one to h - 1 lines, which leaves the last row for the rule.
  lines.resize(size_t(body));
  lines.push_back(Dim(Repeat("─", w - 1)));
  // Nothing may be wider than the screen: the terminal would wrap it and push the frame down.
  for (std::string& line : lines) line = FitLine(line, screen_w);
  scr_.Paint(lines, cursor_row, cursor_col);
}

}  // namespace vyx::tui
