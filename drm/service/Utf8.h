#pragma once
// The UTF-8 checks and escapes of broadcast text live in common (common/Utf8.h), where the
// programs' own lines take file names through the same escape; the service layers and everything
// above them name them here as they always have.
#include "common/Utf8.h"

namespace drm {

using mivo::DecodeUtf8;
using mivo::EscapeHiddenInJson;
using mivo::IsHiddenCharacter;
using mivo::PrintableText;
using mivo::SanitizeUtf8;
using mivo::Utf8Char;
using mivo::Utf8Escape;

}  // namespace drm
