#include "mime/header_out.h"

#include <vector>

#include "base/cp437.h"
#include "base/text.h"
#include "mime/bbs_charset.h"

namespace quorvin::mime {
namespace {

constexpr std::size_t kMaxWord = 75;  // an encoded word's longest form
constexpr std::string_view kPrefix = "=?UTF-8?Q?";
constexpr char kHex[] = "0123456789ABCDEF";

// Characters that stand for themselves in a "Q" encoded word wherever it
// is (RFC 2047 section 5, the strictest rule: inside a phrase).
bool QSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// The Q form of one character (all its bytes).
std::string QChar(std::string_view ch) {
  if (ch == " ") return "_";
  return HexEscape(ch, '=', QSafe);
}

// Encoded words for text, split between characters so that none passes
// 75 characters; joined by blanks (which readers drop between two words).
std::string EncodeWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    base::NextUtf8(text, i);
    if (i == start) ++i;
    std::string q = QChar(text.substr(start, i - start));
    if (!cur.empty() && kPrefix.size() + cur.size() + q.size() + 2 > kMaxWord) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur += q;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w) out += ' ';
    out += kPrefix;
    out += words[w];
    out += "?=";
  }
  return out;
}

std::string ValidText(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  return DecodeCharset("utf-8", s);
}

}  // namespace

std::string EncodeUnstructured(std::string_view in) {
  std::string utf8 = ValidText(in);
  if (IsAscii(utf8) && utf8.find("=?") == std::string::npos) return utf8;
  // Split at blanks; ASCII words between the encoded ones stay readable.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::string_view s = utf8;
  while (pos < s.size()) {
    std::size_t sp = s.find(' ', pos);
    if (sp == std::string_view::npos) sp = s.size();
    words.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
    if (sp == s.size() - 1) words.push_back("");  // a trailing blank
  }
  // An ASCII word that looks like an encoded word must be encoded too, or
  // a reader would decode it.
  auto needs = [](std::string_view w) { return !IsAscii(w) || w.find("=?") != std::string_view::npos; };
  // A word of tabs alone is white space too, which readers drop between
  // two encoded words just as they drop blanks.
  auto blank = [](std::string_view w) { return w.find_first_not_of('\t') == std::string_view::npos; };
  std::string out;
  for (std::size_t k = 0; k < words.size();) {
    if (k) out += ' ';
    if (!needs(words[k])) {
      out += words[k];
      ++k;
      continue;
    }
    // Consecutive words that need it are encoded together, the blanks
    // between them inside the words (readers drop blanks between words).
    // Blanks between two encoded words would be dropped by readers, so a
    // run of blanks between two such words goes inside the run too.
    std::size_t end = k;
    for (std::size_t j = k + 1; j < words.size(); ++j) {
      if (needs(words[j])) {
        end = j;
      } else if (!blank(words[j])) {
        break;
      }
    }
    std::string run;
    for (std::size_t j = k; j <= end; ++j) {
      if (j > k) run += ' ';
      run += words[j];
    }
    out += EncodeWords(run);
    k = end + 1;
  }
  return out;
}

std::string EncodePhrase(std::string_view in) {
  std::string utf8 = ValidText(in);
  if (IsAscii(utf8) && utf8.find("=?") == std::string::npos) {
    std::string out = "\"";
    for (char c : utf8) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  return EncodeWords(utf8);
}

std::string EncodeAddressField(std::string_view in) {
  std::string v = base::Trim(in);
  std::size_t lt = v.find('<');
  if (lt == std::string::npos) {
    if (v.find('@') != std::string::npos || IsAscii(v)) return v;
    return EncodePhrase(v);
  }
  std::string name = base::Trim(std::string_view(v).substr(0, lt));
  std::string addr = v.substr(lt);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name.empty()) return addr;
  if (IsAscii(name) && name.find("=?") == std::string::npos) return base::Trim(std::string_view(v).substr(0, lt)) + " " + addr;
  return EncodePhrase(name) + " " + addr;
}

std::string FoldedField(std::string_view name, std::string_view value) {
  constexpr std::size_t kWidth = 78;
  std::string line = std::string(name) + ": ";
  std::string out;
  std::size_t i = 0;
  // Words of the value with the blank before each (the first has none).
  while (i < value.size()) {
    std::size_t sp = value.find(' ', i + 1);
    if (sp == std::string_view::npos) sp = value.size();
    std::string_view word = value.substr(i, sp - i);  // starts with a blank unless it is the first
    if (line.size() + word.size() > kWidth && !word.empty() && word.front() == ' ' &&
        line.find_first_not_of(' ', name.size() + 2) != std::string::npos) {
      out += line;
      out += "\r\n";
      line.clear();
    }
    line += word;
    i = sp;
  }
  out += line;
  out += "\r\n";
  return out;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  constexpr std::size_t kLine = 76;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find("\r\n", pos);
    bool last = eol == std::string_view::npos;
    std::string_view line = text.substr(pos, (last ? text.size() : eol) - pos);
    std::string enc;
    std::size_t col = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
      auto b = static_cast<unsigned char>(line[k]);
      bool atEnd = k + 1 == line.size();
      std::string piece;
      if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !atEnd)) {
        piece = static_cast<char>(b);
      } else {
        piece = {'=', kHex[b >> 4], kHex[b & 15]};
      }
      // A soft break leaves room for the '=' that ends the line.
      if (col + piece.size() > kLine - 1) {
        enc += "=\r\n";
        col = 0;
      }
      enc += piece;
      col += piece.size();
    }
    out += enc;
    if (last) break;
    out += "\r\n";
    pos = eol + 2;
  }
  return out;
}

std::string HexEscape(std::string_view bytes, char mark, bool (*plain)(unsigned char)) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (plain(b)) {
      out += c;
    } else {
      out += mark;
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace quorvin::mime
