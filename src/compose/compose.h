// What the send and reply commands and the back ends that upload raw messages include: the
// Markdown renderer (markdown.h) and the MIME message builder (mime_builder.h).
#pragma once

#include "markdown.h"      // IWYU pragma: export
#include "mime_builder.h"  // IWYU pragma: export
