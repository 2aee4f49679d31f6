/*
 * Creates OpenGL textures from decoded images and from the toolkit's font atlas, and wraps their
 * names as toolkit handles. Both functions need a current GL context and change the GL_TEXTURE_2D
 * binding without restoring it.
 */
#include "gl_textures.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>

#include <cstdint>

namespace vxr::gl {

std::optional<ui::Texture> upload_gl_texture(std::string_view, const ui::Image& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0)
        return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, id);
    // The default minifying filter expects mipmaps; with only level 0 uploaded, the texture would
    // be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
                 static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    // glTexImage2D returns nothing, so a refused size or lack of memory shows only here. Deleting
    // the name keeps a failed upload from leaking it.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &id);
        return std::nullopt;
    }
    // The toolkit's texture handle is a pointer-sized value; GL names fit in it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return ui::Texture{reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), image.width,
                       image.height};
}

void upload_font_atlas(ImFontAtlas& fonts) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (auto old = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(fonts.TexID)); old != 0)
        glDeleteTextures(1, &old);
    fonts.SetTexID(nullptr);
    unsigned char* coverage = nullptr;
    int width = 0, height = 0;
    // Builds the atlas if that has not happened yet. The pixels belong to the atlas, so
    // ClearTexData must wait until glTexImage2D has copied them.
    fonts.GetTexDataAsAlpha8(&coverage, &width, &height);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Filtering as the toolkit's own upload sets it; wrapping is left at its default there too.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Without this swizzle a one-channel texel would read as (coverage, 0, 0, 1), losing the
    // text's colour and transparency.
    static constexpr GLint kWhiteWithCoverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, kWhiteWithCoverage);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Rows are one byte per pixel without padding; at the default alignment of 4, a row of 5 would
    // be read as 8 bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, coverage);
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    fonts.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)));
    fonts.ClearTexData(); // the GPU holds it now
}

} // namespace vxr::gl
