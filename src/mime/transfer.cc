/*
 * Decodes quoted-printable text one LF-ended line at a time. Each line loses its trailing blanks
 * and line end. A final '=' is taken as a soft break; otherwise the line end is put back after the
 * line's escapes are decoded into QPResult::data. A fault ends decoding at once with ok false, and
 * data keeps what was decoded before it.
 */
#include "mime/transfer.h"

#include <cstdint>

#include "base/text.h"

namespace quorvin::mime {
namespace {

// CR and LF count as trailing space so that one trim removes both the blanks and the line end;
// lineEnd later restores the end from whole.
bool IsTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

QPResult DecodeQuotedPrintable(std::string_view text) {
  QPResult r;
  r.data.reserve(text.size());
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // One line with its line end, or the rest of the text.
    std::size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::size_t end = last ? n : nl + 1;
    std::string_view whole = text.substr(pos, end - pos);
    pos = end;

    std::size_t len = whole.size();
    while (len > 0 && IsTrailingSpace(whole[len - 1])) --len;
    std::string_view line = whole.substr(0, len);
    std::string_view lineEnd;
    bool softFault = false;
    if (!line.empty() && line.back() == '=') {
      // Soft line break: the line end (and blanks before it) go away.
      std::string_view rest = whole.substr(len);
      line.remove_suffix(1);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      // After a soft break only blanks and then LF or CR LF may follow. At the very end of the
      // text, the line must hold something before the '='. So "end=" is fine, while "line\r\n="
      // and "soft=\r\r\nx" are faults.
      bool fine = rest.starts_with('\n') || rest.starts_with("\r\n") || (rest.empty() && !line.empty() && last);
      softFault = !fine;
    } else if (whole.ends_with("\r\n")) {
      lineEnd = "\r\n";
    } else if (whole.ends_with('\n')) {
      lineEnd = "\n";
    }

    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      auto b = static_cast<unsigned char>(c);
      if (c == '=') {
        int hi = i + 1 < line.size() ? base::HexDigitValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? base::HexDigitValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          r.data += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
        // An '=' followed by any other byte is kept as it is, so "=XY" and "=4" stay. An '=' that
        // is the line's last byte falls through to a fault: "a==" loses one '=' to the soft break,
        // and the other is left last.
        if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
          r.data += '=';  // a literal '=' that is not an escape
          continue;
        }
        r.ok = false;
        return r;
      }
      // Any byte from 0x80 up passes unchanged, as does tab; other controls and DEL are faults.
      if (c == '\t' || c == '\r' || c == '\n' || b >= 0x80 || (b >= 0x20 && b <= 0x7E)) {
        r.data += c;
        continue;
      }
      r.ok = false;
      return r;
    }
    if (softFault) {
      r.ok = false;
      return r;
    }
    r.data += lineEnd;
  }
  return r;
}

}  // namespace quorvin::mime
