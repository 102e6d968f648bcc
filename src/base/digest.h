// SHA-256 digests in the short hex form that names stored documents and ledger entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

// Lower-case hex of the first n bytes of the SHA-256 digest of data.
std::string sha256Prefix(std::string_view data, std::size_t n);

}  // namespace mail
