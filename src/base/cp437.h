// Code page 437, the character set of the BBS's record files. Bytes below
// 0x80 are ASCII (control bytes stay control characters); the upper half is
// the IBM table. Text inside the program is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::base {

// Unicode code point of a code page 437 byte.
char32_t CP437ToUnicode(unsigned char b);
// UTF-8 text of code page 437 bytes, one character per byte.
std::string FromCP437(std::string_view bytes);
// Code page 437 bytes of UTF-8 text, one byte per character; a malformed
// sequence reads as U+FFFD and every character the code page lacks becomes '?'.
std::string ToCP437(std::string_view text);

// UTF-8 helpers shared by the text functions.
void AppendUtf8(std::string& out, char32_t cp);
// Decodes one character at `pos` and advances it; malformed input gives U+FFFD
// and consumes one byte.
char32_t NextUtf8(std::string_view s, std::size_t& pos);

}  // namespace quorvin::base
