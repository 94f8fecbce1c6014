// The BBS's character set, and the conversions of mail text at the two
// edges where it enters or leaves the BBS.
//
// Inside the program text is UTF-8. A BBS stores its message texts and
// header fields in one character set: code page 437 (the default, what DOS
// terminals show), UTF-8 (a BBS whose users run UTF-8 terminals) or
// ISO-8859-1. Each JAM text names its set in a CHRS control line
// ("CHRS: CP437 2", FTS-5003), so a message another program wrote in
// another set is still read right.
//
// Every conversion goes through the C library's iconv. Converting to a set
// that lacks a character transliterates it the way glibc's C.UTF-8 locale
// does (’ as ', – as -, € as EUR, … as ..., ë as e where the set has no ë);
// what has no transliteration becomes '?'. Nothing is dropped silently and
// no byte of another set gets through.
//
// Reading mail text is lenient, as mail readers are: a text without a
// charset is UTF-8 when it is valid UTF-8 and Windows-1252 otherwise; one
// labelled ISO-8859-1 or US-ASCII that holds bytes of the Windows-1252
// range is read as Windows-1252 (the label most mail programs put on it);
// bytes that are not valid in the set they claim become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::mime {

enum class BbsCharset { CP437, UTF8, Latin1 };

// How text crosses the gateway: converted and decoded (the default), or in
// raw mode as the bytes that were received or stored, without conversion.
struct MailText {
  bool raw = false;
  BbsCharset set = BbsCharset::CP437;
  bool operator==(const MailText&) const = default;
};

// The set a setting names ("cp437", "ibmpc", "utf-8", "utf8", "latin-1",
// "latin1", "iso-8859-1", any case); nothing for other names.
std::optional<BbsCharset> ParseBbsCharset(std::string_view name);
// The set's name as the setting and the manual write it: "cp437", "utf-8",
// "latin-1".
std::string_view BbsCharsetName(BbsCharset set);
// The control line that names the set in a JAM text, without its leading
// 0x01: "CHRS: CP437 2", "CHRS: UTF-8 4", "CHRS: LATIN-1 2".
std::string ChrsKludge(BbsCharset set);
// The iconv name of the set a CHRS (or CODEPAGE) value names ("CP437 2"
// gives "IBM437", "IBMPC 2" too, "LATIN-1 2" gives "ISO-8859-1"); "" when
// the name is unknown to iconv.
std::string CharsetOfChrs(std::string_view value);
std::string IconvName(BbsCharset set);

// UTF-8 text in the BBS set, transliterated where the set lacks a
// character. Malformed UTF-8 reads as U+FFFD.
std::string ToBbsText(BbsCharset set, std::string_view utf8);
// ASCII of UTF-8 text, transliterated ("Jürgen" gives "Jurgen"); '?' where
// there is no transliteration.
std::string ToAsciiText(std::string_view utf8);

// Bytes in the named iconv charset as UTF-8; bytes that are not valid in it
// become U+FFFD. An empty or unknown charset reads as UTF-8 when the bytes
// are valid UTF-8, else as Windows-1252; ISO-8859-1 and US-ASCII labels
// holding bytes 0x80 to 0x9F read as Windows-1252.
std::string DecodeCharset(std::string_view charset, std::string_view bytes);
// Text that a mail header or a message base holds without a label: UTF-8
// when valid, else in fallback (an iconv name; Windows-1252 when empty).
std::string GuessText(std::string_view bytes, std::string_view fallback = "");

// Bytes in the named charset as UTF-8, or nothing when the charset is not
// one iconv knows (or its name holds what a charset name does not) or the
// bytes are not valid in it.
std::optional<std::string> ConvertStrict(std::string_view charset, std::string_view bytes);

bool IsValidUtf8(std::string_view s);
bool IsAscii(std::string_view s);

}  // namespace quorvin::mime
