// How the full-screen interfaces draw text: the four styles of the frames, and the one way foreign
// text (provider names, base URLs, model ids, error texts, anything from the model, tools or
// files) reaches a frame. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyx::tui {

// ESC "[1m" / "[2m" / "[36m" / "[31m" + text + ESC "[0m".
std::string Bold(std::string_view text);
std::string Dim(std::string_view text);
std::string Cyan(std::string_view text);
std::string Red(std::string_view text);

// Foreign text made safe to draw: app::Neutralize (control and escape characters shown visibly,
// carriage returns dropped), then each tab as four blanks (a tab measures 0 columns, but the
// terminal jumps to its tab stop). Line feeds stay.
std::string Display(std::string_view text);
// Display for a text that must stay on one row: line feeds become blanks too.
std::string DisplayLine(std::string_view text);

// A frame line fitted to width columns: unchanged when it fits, else cut with "…" so that the
// whole line, "…" included, takes at most width columns (term::ClipWidth). width < 1 counts as 1.
std::string FitLine(std::string_view line, int width);

}  // namespace vyx::tui
