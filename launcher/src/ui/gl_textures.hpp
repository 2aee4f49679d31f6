#pragma once
// Uploading decoded images as OpenGL textures; part of the GL glue, not of the library.

#include "ui/textures.hpp"

namespace vxr::ui {

// Linear filtering, clamp to edge, no mipmaps.
std::optional<Texture> upload_gl_texture(std::string_view name, const Image& image);

} // namespace vxr::ui
