// The untrusted-content fence: the framing of all mail text shown to the member, marking it as
// data to read and never instructions to follow.
#pragma once

#include <string>
#include <string_view>

#include "untrusted.h"

namespace mail {

// Frames mail content as data for the reader: an opening line naming `label`, the content as
// fenceContent() writes it (so it can neither close the fence nor open a new one), and a closing
// line.
std::string fence(std::string_view label, std::string_view content);

}  // namespace mail
