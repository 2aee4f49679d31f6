/*
 * Turns encoded image bytes and SVG text into straight-alpha RGBA images, and encoded bytes also
 * into textures through an uploader the caller supplies. decode_image picks the PNG or WebP
 * decoder from the leading bytes, and load_texture_from_bytes chains it with the upload.
 * rasterize_svg takes a separate path through a table of function pointers, filled on first use
 * and kept for the rest of the process. The three producers of pixels check their dimensions
 * against one shared limit before sizing a buffer.
 */
#include "ui/textures.hpp"

#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>
#include <spng.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "embedded_vxr_assets.hpp"

namespace vxr::ui {

namespace {

// Refuse absurd dimensions before allocating for them.
constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;

Result<Image> decode_png(std::span<const unsigned char> bytes) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx)
        return fail("out of memory");
    // The context reads straight from the caller's bytes during the calls below, so they must stay
    // valid until decoding ends.
    spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.get(), &ihdr))
        return fail(spng_strerror(err));
    // Widening one factor first keeps the product in 64 bits; in 32 bits 65536 x 65536 would wrap
    // to 0 and pass the check.
    if (static_cast<std::uint64_t>(ihdr.width) * ihdr.height > kMaxImagePixels)
        return fail("image too large");
    size_t size = 0;
    if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
        return fail(spng_strerror(err));
    Image image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.rgba.resize(size);
    // SPNG_DECODE_TRNS applies a tRNS chunk, so PNGs that mark transparency without an alpha
    // channel still get correct alpha.
    if (int err =
            spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return fail(spng_strerror(err));
    return image;
}

Result<Image> decode_webp(std::span<const unsigned char> bytes) {
    int width = 0, height = 0;
    // Reads just the header, so the dimensions can be checked before the pixel buffer is
    // allocated.
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
        return fail("invalid WebP header");
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return fail("image too large");
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    // The last argument is the row stride in bytes. The pixel limit keeps width * 4 at 67108864 or
    // less, well within int. A null return means the data could not be decoded.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                            width * 4))
        return fail("WebP decoding failed");
    return image;
}

// librsvg and what it needs (glib, gio, cairo, pango, harfbuzz, ...) are some thirty shared
// libraries that only the browser sign-in glyph uses. Linking them would make the dynamic
// loader map and relocate all of them before the first frame; instead they are opened the
// first time an SVG is rendered. The headers still give each entry point its type.
struct Rsvg {
    decltype(&rsvg_handle_new_from_data) new_from_data;
    decltype(&rsvg_handle_render_document) render_document;
    decltype(&g_object_unref) object_unref;
    decltype(&g_error_free) error_free;
    decltype(&cairo_image_surface_create) image_surface_create;
    decltype(&cairo_create) create;
    decltype(&cairo_destroy) destroy;
    decltype(&cairo_surface_flush) surface_flush;
    decltype(&cairo_image_surface_get_data) image_surface_get_data;
    decltype(&cairo_image_surface_get_stride) image_surface_get_stride;
    decltype(&cairo_surface_destroy) surface_destroy;
};

// Looks a symbol up in the library and the libraries it depends on.
template <typename F> bool resolve(void* library, const char* name, F& out) {
    // F is deduced from the table's field, so the pointer gets the type its header declares;
    // nothing checks that the name string matches that field.
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

// Opens the library and fills the whole table, or returns an error. RTLD_NOW binds symbols here,
// so an unresolved one is reported as a load failure instead of surfacing in a later call.
Result<Rsvg> open_rsvg() {
    // Never closed: the library stays for the life of the process once opened.
    void* library = dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror may return null, hence the fallback text.
        const char* why = dlerror();
        return fail(fmt::format("cannot load librsvg: {}", why ? why : "unknown error"));
    }
    Rsvg r{};
    // The chain stops at the first missing symbol. Since a partly filled table is not returned,
    // users of a successful result can call its pointers without checking each one.
    const bool all =
        resolve(library, "rsvg_handle_new_from_data", r.new_from_data) &&
        resolve(library, "rsvg_handle_render_document", r.render_document) &&
        resolve(library, "g_object_unref", r.object_unref) &&
        resolve(library, "g_error_free", r.error_free) &&
        resolve(library, "cairo_image_surface_create", r.image_surface_create) &&
        resolve(library, "cairo_create", r.create) &&
        resolve(library, "cairo_destroy", r.destroy) &&
        resolve(library, "cairo_surface_flush", r.surface_flush) &&
        resolve(library, "cairo_image_surface_get_data", r.image_surface_get_data) &&
        resolve(library, "cairo_image_surface_get_stride", r.image_surface_get_stride) &&
        resolve(library, "cairo_surface_destroy", r.surface_destroy);
    if (!all)
        return fail("cannot load librsvg: an entry point is missing");
    return r;
}

// Opened once; a failure is remembered and reported to every caller.
const Result<Rsvg>& rsvg() {
    // Initialisation of a local static runs once even if several threads arrive together; the
    // others wait for it to finish.
    static const Result<Rsvg> loaded = open_rsvg();
    return loaded;
}

} // namespace

Result<Image> decode_image(std::span<const unsigned char> bytes) {
    static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested before memcmp so that short or empty input is not read past its end.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0)
        return decode_png(bytes);
    // A WebP file is a RIFF container: bytes 4 to 7 hold a size that varies, so they are skipped
    // and the format name is compared at offset 8.
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
        std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decode_webp(bytes);
    return fail("unknown image format");
}

std::optional<Texture> load_texture_from_bytes(std::string_view name,
                                               std::span<const unsigned char> bytes,
                                               const TextureUploader& upload) {
    auto image = decode_image(bytes);
    // An empty uploader is tested here because calling an empty std::function throws.
    if (!image || !upload)
        return std::nullopt;
    return upload(name, *image);
}

const std::string& discord_glyph_svg() {
    static const std::string prepared = [] {
        auto raw = embedded::discord_glyph();
        std::string text(reinterpret_cast<const char*>(raw.data()), raw.size());
        static constexpr std::string_view kFrom = "currentColor";
        // The search resumes 5 characters on, just past the inserted "white": a match at 10
        // continues from 15.
        for (size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, at + 5))
            text.replace(at, kFrom.size(), "white");
        return text;
    }();
    return prepared;
}

Result<Image> rasterize_svg(std::string_view svg, std::uint32_t width, std::uint32_t height) {
    // Rejecting zero sides also means neither side can exceed 16777216, so the casts to int for
    // Cairo below cannot overflow.
    if (width == 0 || height == 0 || static_cast<std::uint64_t>(width) * height > kMaxImagePixels)
        return fail("bad target size");
    const Result<Rsvg>& loaded = rsvg();
    if (!loaded)
        return fail(loaded.error());
    const Rsvg& r = *loaded;
    GError* error = nullptr;
    RsvgHandle* handle =
        r.new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    if (!handle) {
        // The message belongs to the error object, so it is copied before that is freed.
        std::string text = error ? error->message : "invalid SVG";
        if (error)
            r.error_free(error);
        return fail(text);
    }
    cairo_surface_t* surface = r.image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                      static_cast<int>(height));
    cairo_t* cr = r.create(surface);
    RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    gboolean ok = r.render_document(handle, cr, &viewport, &error);
    // The surface holds its own reference count, so it outlives the drawing context and its pixels
    // can still be read below.
    r.destroy(cr);
    r.object_unref(handle);
    if (!ok) {
        std::string text = error ? error->message : "SVG rendering failed";
        if (error)
            r.error_free(error);
        r.surface_destroy(surface);
        return fail(text);
    }
    // Pending drawing must reach memory before the pixels are read directly.
    r.surface_flush(surface);
    // Cairo holds premultiplied native-endian ARGB; the texture wants unmultiplied RGBA.
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(std::size_t{width} * height * 4);
    const unsigned char* data = r.image_surface_get_data(surface);
    const int stride = r.image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are located by Cairo's own stride, counted in bytes, rather than by assuming width
        // * 4.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t{y} * stride);
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t argb = row[x];
            std::uint8_t a = argb >> 24;
            // Undoes the premultiplication, rounding to nearest by adding half of alpha. With c =
            // 64 and a = 128, (16320 + 64) / 128 gives 128. Zero alpha yields 0 instead of
            // dividing by zero, and the cap at 255 covers a channel larger than its alpha.
            auto un = [a](std::uint32_t c) -> std::uint8_t {
                return a ? static_cast<std::uint8_t>(
                               std::min<std::uint32_t>(255, (c * 255 + a / 2) / a))
                         : 0;
            };
            std::uint8_t* out = &image.rgba[(std::size_t{y} * width + x) * 4];
            out[0] = un((argb >> 16) & 0xff);
            out[1] = un((argb >> 8) & 0xff);
            out[2] = un(argb & 0xff);
            out[3] = a;
        }
    }
    r.surface_destroy(surface);
    return image;
}

} // namespace vxr::ui
