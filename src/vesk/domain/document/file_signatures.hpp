// FileSignatures: recognises PDF, image, audio and video files by their leading
// bytes, and the media type of an image. Never reads past the bytes it is
// given. Stateless; safe on every thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "vesk/domain/document/file_type.hpp"

namespace vesk::domain::FileSignatures {

// PDF, IMAGE, AUDIO, VIDEO or OTHER (never TEXT, OFFICE or EPUB).
FileType detect(std::span<const unsigned char> head);
FileType detect(std::string_view head);

// "image/png", "image/jpeg", "image/gif", "image/bmp", "image/tiff",
// "image/webp", "image/avif", "image/heic" or "image/heif"; absent otherwise.
std::optional<std::string_view> imageMediaType(std::span<const unsigned char> head);
std::optional<std::string_view> imageMediaType(std::string_view head);

}  // namespace vesk::domain::FileSignatures
