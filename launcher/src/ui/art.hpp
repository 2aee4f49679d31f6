#pragma once
// The painted art, in two groups by when the screen first draws it. The ready screen's art
// is decoded on a worker thread while the window and its GL context are being made, and
// uploaded before the first frame. The sign-in dialog's art (its box, its button in three
// states and the browser glyph) is loaded the first time the dialog shows: a player who
// stays signed in never needs it. Decoded pixels are freed as soon as they are uploaded.

#include <future>

#include "app/launcher_app.hpp"
#include "platform/result.hpp"
#include "ui/textures.hpp"

namespace vxr::ui {

// What the screen draws outside the dialog, decoded and not yet uploaded.
struct ScreenImages {
    Result<Image> bg, play_active, play_inactive, slider_news, slider_friends;
};

// Starts decoding the screen's art on a worker thread; `get` waits for the pixels.
std::future<ScreenImages> start_decoding_screen_art();

// Uploads what decoded (an image that failed stays absent) and frees the pixels.
void upload_screen_art(ScreenImages images, const TextureUploader& upload, app::Textures& out);

struct DialogArt {
    TextureUploader upload;
    // The glyph is rasterised at the pixel size of its 22-point button at this density.
    float pixels_per_point = 1.0f;
    bool loaded = false;
};

// Decodes and uploads the dialog's art the first time it is called; later calls do nothing.
void load_dialog_art(DialogArt& art, app::Textures& out);

} // namespace vxr::ui
