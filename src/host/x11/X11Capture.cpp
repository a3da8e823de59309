// Capture on X: a display's rectangle of the root window, read in the pixel
// format the server keeps it in.
#include <xcb/xcb.h>

#include <algorithm>

#include "host/x11/X11State.h"

namespace halvane::host {

using namespace x11;

// X lets every client of the display read its pixels.
bool X11Displays::preflightAccess() { return true; }
bool X11Displays::requestAccess() { return true; }

std::variant<std::vector<os::ShareableDisplay>, std::string> X11Displays::shareableDisplays() {
    std::lock_guard lock(state_->mutex);
    std::vector<os::ShareableDisplay> list;
    for (auto id : state_->online()) {
        if (state_->mirrorOf(id) != 0) continue;
        auto* c = state_->now().shown(id);
        list.push_back({static_cast<std::uint32_t>(id), c->width, c->height});
    }
    return list;
}

namespace {
// The byte a colour mask selects, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    std::uint32_t bits = mask >> shift;
    std::uint32_t value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(std::uint64_t{value} * 255 / bits);
}

// How the server lays out the pixels of an image of a depth: the bits of a
// pixel, of a row's padding, their byte order, and the colour masks of the
// visual the pixels belong to.
struct PixelFormat {
    unsigned bitsPerPixel = 0, scanlinePad = 0, depth = 0;
    bool msbFirst = false;
    std::uint32_t red = 0, green = 0, blue = 0;
};

// The pixel format of an image of `depth` in `visual`; a reason when capture
// cannot read it. True colour at 8, 16, 24 or 32 bits per pixel is read
// through the visual's masks; pixels that index a colour map are not.
std::variant<PixelFormat, std::string> pixelFormat(const xcb_setup_t* setup, const xcb_screen_t* screen,
                                                   std::uint8_t depth, xcb_visualid_t visual) {
    PixelFormat format;
    format.depth = depth;
    format.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
        if (f.data->depth == depth) {
            format.bitsPerPixel = f.data->bits_per_pixel;
            format.scanlinePad = f.data->scanline_pad;
        }
    const xcb_visualtype_t* type = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && type == nullptr; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
            if (v.data->visual_id == visual) type = v.data;
    bool readable = type != nullptr && type->_class == XCB_VISUAL_CLASS_TRUE_COLOR && format.scanlinePad % 8 == 0 &&
                    format.scanlinePad > 0 &&
                    (format.bitsPerPixel == 8 || format.bitsPerPixel == 16 || format.bitsPerPixel == 24 ||
                     format.bitsPerPixel == 32);
    if (!readable)
        return "The X server keeps the display's pixels in a form capture cannot read (depth " + std::to_string(depth) +
               ", " + std::to_string(format.bitsPerPixel) + " bits per pixel, " +
               (type != nullptr && type->_class != XCB_VISUAL_CLASS_TRUE_COLOR ? "a colour-mapped visual"
                                                                                : "a true-colour visual") +
               "); it reads true-colour pixels of 8, 16, 24 or 32 bits only";
    format.red = type->red_mask;
    format.green = type->green_mask;
    format.blue = type->blue_mask;
    return format;
}

// The pixel at `at`: its bytes in the server's order, cut to the depth's bits.
std::uint32_t pixelAt(const std::uint8_t* at, const PixelFormat& format) {
    unsigned bytes = format.bitsPerPixel / 8;
    std::uint32_t pixel = 0;
    for (unsigned i = 0; i < bytes; ++i) pixel = (pixel << 8) | at[format.msbFirst ? i : bytes - 1 - i];
    return format.depth < 32 ? pixel & ((std::uint32_t{1} << format.depth) - 1) : pixel;
}

}  // namespace

std::variant<os::Image, std::string> X11Displays::capture(const os::CaptureRequest& request) {
    std::lock_guard lock(state_->mutex);
    auto* c = state_->now().shown(request.display);
    if (c == nullptr || c->width == 0 || c->height == 0) return std::string("The display is not shown by the X server");
    auto* connection = state_->conn;
    auto image = answer(connection, xcb_get_image_reply,
                        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->root, static_cast<std::int16_t>(c->x),
                                      static_cast<std::int16_t>(c->y), static_cast<std::uint16_t>(c->width),
                                      static_cast<std::uint16_t>(c->height), ~std::uint32_t{0}));
    if (image == nullptr) return std::string("The X server gave no image of the display");
    auto found = pixelFormat(xcb_get_setup(connection), state_->screen, image->depth,
                             image->visual != XCB_NONE ? image->visual : state_->screen->root_visual);
    if (auto* why = std::get_if<std::string>(&found)) return *why;
    const auto& format = std::get<PixelFormat>(found);
    std::size_t bytesPerLine =
        (std::size_t{c->width} * format.bitsPerPixel + format.scanlinePad - 1) / format.scanlinePad * format.scanlinePad / 8;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    if (static_cast<std::size_t>(std::max(xcb_get_image_data_length(image.get()), 0)) < bytesPerLine * c->height)
        return std::string("The X server gave no image of the display");
    os::Image out;
    out.width = c->width;
    out.height = c->height;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    bool direct = format.bitsPerPixel == 32 && format.red == 0xFF0000 && format.green == 0xFF00 && format.blue == 0xFF &&
                  !format.msbFirst;
    unsigned bytesPerPixel = format.bitsPerPixel / 8;
    auto* to = out.rgba.data();
    for (unsigned y = 0; y < out.height; ++y) {
        const auto* row = data + static_cast<std::size_t>(y) * bytesPerLine;
        for (unsigned x = 0; x < out.width; ++x, to += 4) {
            if (direct) {
                to[0] = row[x * 4 + 2];
                to[1] = row[x * 4 + 1];
                to[2] = row[x * 4];
            } else {
                auto pixel = pixelAt(row + std::size_t{x} * bytesPerPixel, format);
                to[0] = channel(pixel, format.red);
                to[1] = channel(pixel, format.green);
                to[2] = channel(pixel, format.blue);
            }
            to[3] = 0xFF;
        }
    }
    return out;
}

}  // namespace halvane::host
