// Draws the program's icon (the four rounded squares of the brand mark) as a PNG of one size,
// for the hicolor icon theme: render_icon SIZE OUT.png
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void rounded(cairo_t* cr, double x, double y, double side, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + side - r, y + side - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + side - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_icon SIZE OUT.png\n");
    return 2;
  }
  int size = std::atoi(argv[1]);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);  // the mark is drawn on a 32 × 32 grid
  const struct {
    double x, y, r, g, b;
  } squares[] = {{2, 2, 1.0, 0.231, 0.188}, {17, 2, 0.0, 0.478, 1.0}, {2, 17, 1.0, 0.584, 0.0}, {17, 17, 0.345, 0.337, 0.839}};
  for (const auto& s : squares) {
    rounded(cr, s.x, s.y, 13, 4);
    cairo_set_source_rgb(cr, s.r, s.g, s.b);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[2]);
  cairo_surface_destroy(surface);
  return status == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
