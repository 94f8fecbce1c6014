// Text helpers applied to BBS text (names, paths, kludge lines).
#pragma once

#include <string>
#include <string_view>

namespace quorvin::base {

// The BBS's case fold: letters a to z raised, everything else kept (through
// code page 437, so characters it lacks become '?').
std::string UpCase(std::string_view s);
// Every run of white space becomes one blank; leading and trailing runs stay
// as one blank each.
std::string NoDoubleSpace(std::string_view s);
// Without leading and trailing white space.
std::string Trim(std::string_view s);
// A directory path in DOS form: '/' becomes '\', and it ends in one '\'
// (empty stays empty).
std::string ForceBack(std::string_view p);
// True for the white-space characters of the text helpers (ASCII white
// space, U+0085, U+00A0 and the Unicode space separators).
bool IsSpace(char32_t c);
// ASCII lower case of a text (other bytes unchanged).
std::string AsciiLower(std::string_view s);
// Compares without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// A text in double quotes with Go-style escapes for the characters that are
// not printable ASCII ("%q" in error texts).
std::string Quote(std::string_view s);
// The value of a hexadecimal digit of either case; -1 for any other byte.
int HexDigitValue(char c);
// Which line ends ToCRLF turns into CR LF.
enum class LineEnds {
  kLF,      // every LF, also one after a CR ("\r\n" becomes "\r\r\n")
  kBareLF,  // every LF without a CR before it
  kAny,     // CR LF, a lone CR and a lone LF alike
};
// s with the line ends `ends` names made CR LF; other bytes unchanged.
std::string ToCRLF(std::string_view s, LineEnds ends);
// Number of a decimal text: white space around it removed, optional sign,
// digits; not a number gives 0, beyond the 32-bit range the nearest limit.
std::int32_t AtoiClamp(std::string_view s);

}  // namespace quorvin::base
