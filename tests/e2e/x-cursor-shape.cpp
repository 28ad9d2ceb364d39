// Tells which cursor shape the X server shows now, from outside any program:
//   x-cursor-shape [--pam FILE]
// prints one line "SHAPES HOW WxH hot X,Y at X,Y", where SHAPES are the matching shapes of the
// table below, comma-separated (or "unknown"), and HOW tells how they were recognised:
//   name:N   the server knows the cursor by the name N (a static cursor from a theme);
//   theme:N  its pixels are one frame of the theme's cursor N (animated ones carry no name);
//   glyph:N  its pixels are the core cursor font's glyph N (no theme: Qt falls back to it).
// --pam FILE writes the cursor's image (RGBA, not premultiplied) for a screenshot.
// Exit codes: 0 when it printed; 2 without a display; 3 without the XFixes extension.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Shape {
    const char* shape;
    std::vector<const char*> names;  // theme and legacy hash names
    int glyph;                       // core cursor font glyph, -1 for none
};

// The core cursor font has no arrow with a watch: without a theme Qt shows its watch glyph for
// the busy cursor as well, so that glyph counts as both.
const Shape kShapes[] = {
    {"arrow", {"left_ptr", "default", "arrow", "top_left_arrow"}, XC_left_ptr},
    {"wait", {"watch", "wait", "0426c94ea35c87780ff01dc239897213"}, XC_watch},
    {"busy",
     {"left_ptr_watch", "progress", "half-busy", "00000000000000020006000e7e9ffc3f",
      "08e8e1c95fe2fc01f976f1e063a24ccd", "3ecb610c1bf2410f44200f48c40d3599"},
     XC_watch},
    {"ibeam", {"xterm", "text", "ibeam"}, XC_xterm},
    // The X server's own cursor, shown over the root window and windows that set none.
    {"x", {"X_cursor"}, XC_X_cursor},
};

const char* glyphName(int glyph) {
    switch (glyph) {
        case XC_left_ptr:
            return "left_ptr";
        case XC_watch:
            return "watch";
        case XC_xterm:
            return "xterm";
        case XC_X_cursor:
            return "X_cursor";
    }
    return "?";
}

// A cursor's image as XFixes gives it: premultiplied ARGB, one pixel in each unsigned long.
struct Image {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<unsigned> pixels;
};

Image fromXFixes(const XFixesCursorImage& x) {
    Image image{x.width, x.height, x.xhot, x.yhot, {}};
    image.pixels.reserve(size_t(x.width) * x.height);
    for (int i = 0; i < x.width * x.height; ++i) image.pixels.push_back(unsigned(x.pixels[i]));
    return image;
}

bool sameImage(const Image& a, const XcursorImage& b) {
    return a.width == int(b.width) && a.height == int(b.height) && a.xhot == int(b.xhot) &&
           a.yhot == int(b.yhot) &&
           std::memcmp(a.pixels.data(), b.pixels, a.pixels.size() * sizeof(unsigned)) == 0;
}

bool sameImage(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.xhot == b.xhot && a.yhot == b.yhot &&
           a.pixels == b.pixels;
}

// Does any frame of the theme's cursor NAME, at any of the usual sizes, have these pixels?
bool themeFrameMatches(Display* display, const char* name, const Image& shown) {
    const char* theme = XcursorGetTheme(display);
    std::set<int> sizes{XcursorGetDefaultSize(display), 16, 24, 32, 36, 48, 64, 72, 96};
    for (int size : sizes) {
        XcursorImages* frames = XcursorLibraryLoadImages(name, theme, size);
        if (frames == nullptr) return false;
        bool found = false;
        for (int i = 0; i < frames->nimage && !found; ++i)
            found = sameImage(shown, *frames->images[i]);
        XcursorImagesDestroy(frames);
        if (found) return true;
    }
    return false;
}

// The server draws a core glyph cursor itself; its pixels are read by showing it in a small
// window of our own under the pointer, which is then put back where it was. Through XCB, as Qt
// makes it: Xlib would hand a glyph of the font "cursor" to the cursor theme when there is one.
std::vector<Image> glyphImages(Display* display, const std::vector<int>& glyphs, int backX,
                               int backY) {
    std::vector<Image> images;
    xcb_connection_t* xcb = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(xcb)) {
        xcb_disconnect(xcb);
        return images;
    }
    const auto sync = [xcb] {
        std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    const xcb_window_t probe = xcb_generate_id(xcb);
    const uint32_t overrideRedirect = 1;
    xcb_create_window(xcb, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      &overrideRedirect);
    xcb_map_window(xcb, probe);
    xcb_warp_pointer(xcb, XCB_NONE, root, 0, 0, 0, 0, 32, 32);
    const xcb_font_t font = xcb_generate_id(xcb);
    xcb_open_font(xcb, font, 6, "cursor");
    for (int glyph : glyphs) {
        // The core cursors' own colours: black on white.
        const xcb_cursor_t cursor = xcb_generate_id(xcb);
        xcb_create_glyph_cursor(xcb, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff,
                                0xffff);
        xcb_change_window_attributes(xcb, probe, XCB_CW_CURSOR, &cursor);
        sync();
        XFixesCursorImage* image = XFixesGetCursorImage(display);
        images.push_back(image ? fromXFixes(*image) : Image{});
        if (image) XFree(image);
        xcb_free_cursor(xcb, cursor);
    }
    xcb_close_font(xcb, font);
    xcb_destroy_window(xcb, probe);
    xcb_warp_pointer(xcb, XCB_NONE, root, 0, 0, 0, 0, int16_t(backX), int16_t(backY));
    sync();
    xcb_disconnect(xcb);
    return images;
}

bool writePam(const char* path, const Image& image) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                 image.width, image.height);
    for (unsigned pixel : image.pixels) {
        const unsigned alpha = pixel >> 24;
        unsigned char rgba[4] = {0, 0, 0, static_cast<unsigned char>(alpha)};
        for (int channel = 0; channel < 3 && alpha != 0; ++channel) {
            const unsigned premultiplied = (pixel >> (16 - 8 * channel)) & 0xff;
            rgba[channel] = static_cast<unsigned char>(std::min(255u, premultiplied * 255 / alpha));
        }
        std::fwrite(rgba, 1, 4, file);
    }
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pamPath = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--pam") == 0) {
        pamPath = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: x-cursor-shape [--pam FILE]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-cursor-shape: cannot open the display\n");
        return 2;
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
        std::fprintf(stderr, "x-cursor-shape: the X server has no XFixes extension\n");
        XCloseDisplay(display);
        return 3;
    }

    XFixesCursorImage* current = XFixesGetCursorImage(display);
    if (current == nullptr) {
        std::fprintf(stderr, "x-cursor-shape: XFixes gave no cursor image\n");
        XCloseDisplay(display);
        return 3;
    }
    const Image shown = fromXFixes(*current);
    const std::string serverName = current->name ? current->name : "";
    const int pointerX = current->x, pointerY = current->y;
    XFree(current);

    std::string shapes, how;
    const auto add = [&](const char* shape, const std::string& why) {
        if (!shapes.empty()) shapes += ',';
        shapes += shape;
        if (how.empty()) how = why;
    };
    if (!serverName.empty()) {
        for (const Shape& s : kShapes)
            for (const char* name : s.names)
                if (serverName == name) add(s.shape, "name:" + serverName);
    }
    if (shapes.empty()) {
        for (const Shape& s : kShapes) {
            for (const char* name : s.names) {
                if (themeFrameMatches(display, name, shown)) {
                    add(s.shape, std::string("theme:") + name);
                    break;
                }
            }
        }
    }
    if (shapes.empty()) {
        std::vector<int> glyphs;
        for (const Shape& s : kShapes) glyphs.push_back(s.glyph);
        const std::vector<Image> images = glyphImages(display, glyphs, pointerX, pointerY);
        for (size_t i = 0; i < images.size(); ++i)
            if (sameImage(shown, images[i]))
                add(kShapes[i].shape, std::string("glyph:") + glyphName(kShapes[i].glyph));
    }
    if (shapes.empty()) {
        shapes = "unknown";
        how = serverName.empty() ? "none" : "name:" + serverName;
    }
    std::printf("%s %s %dx%d hot %d,%d at %d,%d\n", shapes.c_str(), how.c_str(), shown.width,
                shown.height, shown.xhot, shown.yhot, pointerX, pointerY);
    XCloseDisplay(display);
    if (pamPath != nullptr && !writePam(pamPath, shown)) {
        std::fprintf(stderr, "x-cursor-shape: cannot write %s\n", pamPath);
        return 1;
    }
    return 0;
}
