/*
 * Builds the strings that frames are made of: styled text, foreign text with its controls made
 * visible, and lines cut to a width.
 */
#include "vyx-harness/tui/display.h"

#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/term/width.h"

namespace vyx::tui {
namespace {
std::string Styled(std::string_view code, std::string_view text) {
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  // The reset ends every style, so one styled text placed inside another would cut the outer style
  // short.
  out += "\x1b[0m";
  return out;
}
}  // namespace

std::string Bold(std::string_view text) { return Styled("1", text); }
std::string Dim(std::string_view text) { return Styled("2", text); }
std::string Cyan(std::string_view text) { return Styled("36", text); }
std::string Red(std::string_view text) { return Styled("31", text); }

std::string Display(std::string_view text) { return base::ReplaceAll(app::Neutralize(text), "\t", "    "); }

std::string DisplayLine(std::string_view text) { return base::ReplaceAll(Display(text), "\n", " "); }

std::string FitLine(std::string_view line, int width) {
  if (width < 1) width = 1;
  if (term::StringWidth(line) <= width) return std::string(line);
  // One column is held back for the "…": with width 10 the text itself gets 9.
  return term::ClipWidth(line, width - 1);
}

}  // namespace vyx::tui
