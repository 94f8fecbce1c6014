// Base64 (standard alphabet, RFC 4648), for MIME bodies and SMTP AUTH alike.
//
// Two decoders, for two kinds of reader: DecodeBase64 takes the text the
// way mail in the wild comes (with or without its closing '=' characters,
// blanks and line ends anywhere) but refuses anything else; the lenient one
// reads like a mail reader and never refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::base {

// The base64 text of data, '=' filled, on one line.
std::string EncodeBase64(std::string_view data);
// The base64 text of data cut into lines of lineLen characters (the last may
// be shorter), each followed by CR LF. Empty data gives empty text.
std::string EncodeBase64Lines(std::string_view data, std::size_t lineLen = 76);

// Decodes base64 text. Space, tab, CR and LF are skipped wherever they stand.
// The text must either be padded (a multiple of four characters, ending in
// "=" or "==" where the last group is short) or carry no '=' at all (then a
// last group of one character is refused). Bits left over in the last group
// are ignored. Anything else, a character outside the alphabet included,
// gives nothing.
std::optional<std::string> DecodeBase64(std::string_view text);

// Base64 as mail readers decode it: characters outside the alphabet are
// skipped, '=' ends the data, bits left over at the end are dropped.
std::string DecodeBase64Lenient(std::string_view text);

}  // namespace quorvin::base
