#pragma once
// Uploading decoded images as OpenGL textures; part of the executable's GL glue.

#include "ui/textures.hpp"

namespace vxr::gl {

// Linear filtering, clamp to edge, no mipmaps.
std::optional<ui::Texture> upload_gl_texture(std::string_view name, const ui::Image& image);

} // namespace vxr::gl
