// The pictures of the installer's skins, authored here and drawn at build
// time: their item names in the skin archive, their pixel sizes (the sizes
// of the controls that show them) and how each is drawn.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

namespace skin_pack {

struct Picture {
  std::string name;  // item name in the archive, "img/..."
  int width = 0;
  int height = 0;
  std::function<void(cairo_t*, int width, int height)> draw;
};

// Buttons, glyphs, dots, options, fields and the progress bar.
std::vector<Picture> ControlPictures();
// Backgrounds, the carousel, the title picture and the logo placeholders.
std::vector<Picture> ScenePictures();

// Draws the picture on a transparent surface of its size; PNG bytes.
std::string RenderPicture(const Picture& picture);

// The window icon as an .ico file: the product's mark at the sizes given,
// each a 32-bit image with its (empty) transparency mask.
std::string IconFile(const std::vector<int>& sizes);

}  // namespace skin_pack
