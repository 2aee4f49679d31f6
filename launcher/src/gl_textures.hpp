#pragma once
// Uploading decoded images as OpenGL textures; part of the executable's GL glue.

#include <imgui.h>

#include "ui/textures.hpp"

namespace vxr::gl {

// Linear filtering, clamp to edge, no mipmaps.
std::optional<ui::Texture> upload_gl_texture(std::string_view name, const ui::Image& image);

// Uploads the built font atlas in place of its previous texture and frees its CPU copy.
// One 8-bit channel that the shaders read as (1, 1, 1, coverage): the texels the toolkit's
// own RGBA upload gives, in a quarter of the memory.
void upload_font_atlas(ImFontAtlas& fonts);

} // namespace vxr::gl
