#pragma once
// Hints about how the process uses its memory.

#include <cstddef>
#include <span>

namespace vxr::platform {

// Asks for the whole 2 MiB pages inside [data, data + size) to be backed by huge pages when
// they are first written. Meant for buffers of many megabytes filled once from start to
// end (a manifest and its canonical form): one fault per 2 MiB instead of one per 4 KiB,
// and on a virtual machine each fault costs more than filling its page. A system without
// transparent huge pages ignores the hint; nothing else changes.
void advise_huge_pages(void* data, std::size_t size);

// Gives back the pages of data compiled into the executable once it has been read (art
// decoded, fonts rasterised), so they stop counting towards the process's memory. They stay
// in the page cache, and a later read maps them again from the file. Only for constant data
// of the executable's own file: the pages of anything written would be lost.
void release_executable_pages(std::span<const unsigned char> data);

} // namespace vxr::platform
