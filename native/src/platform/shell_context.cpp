// The generated context: the application's identity, its one window and its icon, and the page's
// files, all fixed when the program is built.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "lib.hpp"
#include "platform/shell.hpp"

namespace snapvale::shell {
namespace {

// Assembles the fixed start-up configuration and checks it before a window exists. The caller's
// one entry fills identity, window settings and page table, then turns back if the start page is
// not in that table. The embedded PNG is decoded last into plain RGBA, and a failure there is
// passed on as the failure of the whole context.
Result<WindowIcon> decode_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return fail("window icon: no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail("window icon: {}", text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  WindowIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(static_cast<size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    // Copied row by row because the pixbuf's stride may exceed width times 4; the target is
    // packed, 32 * 4 = 128 bytes a row.
    std::memcpy(icon.rgba.data() + static_cast<size_t>(y) * icon.width * 4,
                pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(icon.width) * 4);
  }
  g_object_unref(rgba);
  if (icon.width != 32 || icon.height != 32) {
    return fail("window icon: {}x{}, expected 32x32", icon.width, icon.height);
  }
  return icon;
}

}  // namespace

Result<Context> generate_context() {
  Context context;
  context.identity = {std::string(APP_IDENTIFIER), std::string(PRODUCT_NAME),
                      std::string(APP_VERSION)};
  // Positional: label, page, title, then 1040x720 as the first size and 880x600 as the minimum.
  context.window = {"main", "index.html", std::string(PRODUCT_NAME), 1040, 720, 880, 600};
  context.pages = page_files();
  // The table is looked up with a leading slash while the configured page has none, so
  // "index.html" is sought as "/index.html".
  if (find_page_file(context.pages, "/" + context.window.page) == nullptr) {
    return fail("the page's files hold no /{}", context.window.page);
  }
  auto icon = decode_icon(window_icon_png());
  if (!icon) return icon.failure();
  context.icon = std::move(icon).value();
  return context;
}

}  // namespace snapvale::shell
