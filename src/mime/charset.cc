/*
 * Turns RFC 2047 encoded words in header text into UTF-8. wordAt recognises one word at a position
 * and decodes its B or Q text to raw bytes. toUTF8 converts those bytes from their named charset,
 * checking UTF-8 and ASCII itself and handing other names to ConvertStrict. decodeEncodedWords
 * scans the string, joins runs of same-charset words so that a character split across them
 * converts whole, and copies a word that fails as written.
 */
#include "mime/charset.h"

#include "base/base64.h"
#include "base/text.h"
#include "mime/bbs_charset.h"

namespace quorvin::mime {
namespace {

// The bytes of the text of a "Q" encoded word.
std::optional<std::string> decodeQ(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      out += ' ';
    } else if (t[i] == '=') {
      // A '=' without two hex digits after it makes the whole word invalid, rather than passing
      // the '=' through; "=4" at the end gives nothing.
      int hi = i + 1 < t.size() ? base::HexDigitValue(t[i + 1]) : -1;
      int lo = i + 2 < t.size() ? base::HexDigitValue(t[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

struct Word {
  std::size_t end = 0;  // just after "?="
  std::string charset;
  std::string bytes;
};

// The encoded word that starts at pos, if one does.
std::optional<Word> wordAt(std::string_view s, std::size_t pos) {
  if (s.compare(pos, 2, "=?") != 0) return std::nullopt;
  std::size_t q1 = s.find('?', pos + 2);
  // The charset must be non-empty and be followed by one encoding letter and a '?'. In
  // "=?utf-8?Q?x?=", q1 is the second '?' and s[q1 + 2] is the third.
  if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = s[q1 + 1];
  std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(q1 + 3, close - q1 - 3);
  // A blank inside the text means this is not one encoded word.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  Word w;
  w.end = close + 2;
  w.charset = std::string(s.substr(pos + 2, q1 - pos - 2));
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b')
    bytes = base::DecodeBase64(text);
  else if (enc == 'Q' || enc == 'q')
    bytes = decodeQ(text);
  // An encoding letter other than B or Q leaves bytes empty, so the word is treated as plain text.
  if (!bytes) return std::nullopt;
  w.bytes = std::move(*bytes);
  return w;
}

}  // namespace

std::optional<std::string> toUTF8(std::string_view charset_in, std::string_view bytes) {
  std::string charset = base::AsciiLower(base::Trim(charset_in));
  // A language suffix is cut: "utf-8*en" becomes "utf-8".
  if (std::size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (charset == "us-ascii" || charset == "ascii") {
    if (!IsAscii(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (charset == "utf-8" || charset == "utf8") {
    if (!IsValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  return ConvertStrict(charset, bytes);
}

std::string decodeEncodedWords(std::string_view s) {
  if (s.find("=?") == std::string_view::npos) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto w = wordAt(s, i);
    if (!w) {
      out += s[i++];
      continue;
    }
    // A run of encoded words in one charset, with only white space between
    // them, is converted as one.
    std::string bytes = std::move(w->bytes);
    std::size_t end = w->end;
    while (true) {
      std::size_t j = end;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
      auto next = wordAt(s, j);
      // Charsets compare without regard to case, so "UTF-8" and "utf-8" words join.
      if (!next || base::AsciiLower(next->charset) != base::AsciiLower(w->charset)) break;
      bytes += next->bytes;
      end = next->end;
    }
    if (auto text = toUTF8(w->charset, bytes)) {
      out += *text;
      i = end;
      // White space up to a following encoded word (of another charset) is
      // dropped too.
      std::size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
      // Blanks after a converted run are dropped only when another encoded word follows; blanks
      // before plain text stay.
      if (j > i && wordAt(s, j)) i = j;
    } else {
      // On failure the whole run, the joined words with the blanks between them, is copied
      // unchanged.
      out.append(s.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

}  // namespace quorvin::mime
