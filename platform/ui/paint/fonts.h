// Fonts for drawing: one Pango font map over a private fontconfig set that
// holds only the packaged CJK font (Noto Sans CJK SC, regular and bold) and
// sends every family to it. Skins name a Windows font ("微软雅黑") that no
// Linux machine has; this way every machine draws the same glyphs. When the
// package is missing the system's fonts are used and that is logged once.
// One thread at a time, as Pango wants.
#pragma once

#include <pango/pango.h>

#include <string>

#include "platform/ui/ui.h"

namespace platform::ui::paint {

// The toolkit's Pango context: grey antialiasing, no hinting, so glyphs do
// not shift with a machine's settings. Made on first use, with the packaged
// font's faces opened.
PangoContext* Context();

// Makes the context on a thread of its own, so that a program that is about
// to show its first window (and first loads the window system) finds the
// fonts ready: Context() waits for that thread if it is still at work. Once
// per process; later calls do nothing.
void PrepareFonts();

// Waits for PrepareFonts' thread, if any, and ends it. The caller calls it
// before its own thread may draw or the program may end: the libraries that
// thread uses (HarfBuzz) free their data at exit, before the thread would
// otherwise be waited for, and a thread never waited for leaves what it did
// unordered with what comes after.
void FinishPreparingFonts();

// A description of the skin font (nullptr: 12 px regular), sized in pixels.
// The caller frees it.
PangoFontDescription* Describe(const Font* font);

// The family the font map really draws `font` with, for tests.
std::string ResolvedFamily(const Font* font);

}  // namespace platform::ui::paint
