#pragma once
// UTF-8 repair and cutting for text taken from outside (paths, process output, answers).
#include <string>
#include <string_view>

namespace qv::policy {

// Raw OS-path bytes to text; byte sequences that are not valid UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The largest length <= max at which `text` can be cut without splitting a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t max);

}  // namespace qv::policy
