// Text at the Windows host's edge: WTF-8 above it, UTF-16 in the wide API,
// and the system's words for an error. Shared by host-win32.cpp (the walk)
// and output-win32.cpp (the standard streams).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// WTF-8 to UTF-16, appended to `w`: surrogate code points come back as the
// code units they were; a byte that starts no sequence becomes U+FFFD.
void to_wide(std::string_view s, std::u16string& w);
// The same, as a new string.
std::u16string wide(std::string_view s);
// UTF-16 to WTF-8, appended to `s`: an unpaired surrogate is kept as its
// own code point.
void narrow(const char16_t* w, size_t n, std::string& s);
// The system's sentence for error `e`, without its line ending and full
// stop ("error 1234" where it has none).
std::string reason(uint32_t e);
