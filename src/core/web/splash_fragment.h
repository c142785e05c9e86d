#pragma once
// The splash page's status as the fragment of its address. Text in, value out.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::policy {

// application/x-www-form-urlencoded byte serializer (WHATWG URL Standard).
std::string form_urlencode(std::string_view text);

// The longest status message the splash page is given, in bytes (before encoding).
inline constexpr std::size_t kMaxSplashMessageBytes = 32 * 1024;

// `msg` when it fits in kMaxSplashMessageBytes; otherwise its start and its end (where the last
// output lines are) around a note saying how much was left out, within the same limit.
std::string capped_message(std::string_view msg);

// "kind={kind}&msg={encoded msg}", the message capped first.
std::string splash_fragment(std::string_view kind, std::string_view msg);

// The recorded splash address with its fragment replaced by `fragment` (leading '#' dropped).
std::string with_fragment(std::string_view url, std::string_view fragment);

}  // namespace qv::policy
