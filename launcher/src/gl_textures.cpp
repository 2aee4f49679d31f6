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
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
                 static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &id);
        return std::nullopt;
    }
    // The toolkit's texture handle is a pointer-sized value; GL names fit in it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return ui::Texture{reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), image.width,
                       image.height};
}

} // namespace vxr::gl
