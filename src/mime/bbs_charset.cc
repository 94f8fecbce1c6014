#include "mime/bbs_charset.h"

#include <iconv.h>
#include <locale.h>

#include <cerrno>
#include <cctype>
#include <map>
#include <utility>

#include "base/cp437.h"
#include "base/text.h"

namespace quorvin::mime {
namespace {

// glibc transliterates with the tables of the current LC_CTYPE locale; the
// C.UTF-8 locale has the full set (the plain C locale knows ’ and € but not
// ë). A process started from cron may run in either, so conversions always
// run in C.UTF-8 when the system has it.
class TranslitLocale {
 public:
  TranslitLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc) old_ = uselocale(loc);
  }
  ~TranslitLocale() {
    if (old_) uselocale(old_);
  }
  TranslitLocale(const TranslitLocale&) = delete;
  TranslitLocale& operator=(const TranslitLocale&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// Conversion descriptors, opened once per pair of names for the run (the
// program is single-threaded); iconv_open costs more than converting a
// short text.
struct DescriptorCache {
  std::map<std::pair<std::string, std::string>, iconv_t> open;
  ~DescriptorCache() {
    for (auto& [k, d] : open) iconv_close(d);
  }
};

iconv_t Descriptor(const std::string& to, const std::string& from) {
  static DescriptorCache cache;
  auto& open = cache.open;
  auto key = std::make_pair(to, from);
  if (auto it = open.find(key); it != open.end()) {
    iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return it->second;
  }
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
  if (open.size() >= 32) {
    for (auto& [k, d] : open) iconv_close(d);
    open.clear();
  }
  open.emplace(std::move(key), cd);
  return cd;
}

bool Usable(iconv_t cd) { return cd != reinterpret_cast<iconv_t>(-1); }

// Converts in with cd. At a byte sequence that does not convert, onBad
// appends its replacement and says how many input bytes it stands for (at
// least one). Returns false only when the descriptor fails otherwise.
template <class OnBad>
bool Run(iconv_t cd, std::string_view in, std::string& out, OnBad onBad) {
  char buf[8192];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return false;
    std::size_t skip = onBad(std::string_view(src, left), out);
    if (skip > left) skip = left;
    src += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  std::size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);  // a stateful set's shift back
  out.append(buf, static_cast<std::size_t>(dst - buf));
  return true;
}

// The length of the UTF-8 sequence at the start of s (1 for a malformed one).
std::size_t Utf8Len(std::string_view s) {
  std::size_t pos = 0;
  base::NextUtf8(s, pos);
  return pos == 0 ? 1 : pos;
}

// iconv names are looked up in the C library's tables; only the characters
// of charset names reach it (a '/' would be read as a conversion option).
bool PlainCharsetName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.:+()").find(c) != std::string_view::npos))
      return false;
  return true;
}

bool HasWindowsRange(std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0x9F) return true;
  }
  return false;
}

// Windows-1252, with the five bytes it leaves undefined read as Latin-1.
std::string FromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  iconv_t cd = Descriptor("UTF-8", "CP1252");
  if (!Usable(cd)) {
    for (char c : bytes) base::AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
  }
  Run(cd, bytes, out, [](std::string_view bad, std::string& o) {
    base::AppendUtf8(o, static_cast<unsigned char>(bad[0]));
    return std::size_t{1};
  });
  return out;
}

// The lower-case name of a charset label, with the aliases that mail
// programs use and iconv does not know mapped to what they mean.
std::string CanonicalLabel(std::string_view label) {
  std::string cs = base::AsciiLower(base::Trim(label));
  if (std::size_t star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"utf8", "utf-8"},           {"unicode-1-1-utf-8", "utf-8"}, {"latin1", "iso-8859-1"},
      {"latin-1", "iso-8859-1"},   {"ascii", "us-ascii"},          {"ks_c_5601-1987", "cp949"},
      {"x-sjis", "shift_jis"},     {"x-gbk", "gbk"},               {"gb2312", "gb18030"},
      {"x-mac-roman", "macintosh"}, {"windows-874", "cp874"},      {"x-unknown", ""},
      {"unknown-8bit", ""},        {"x-user-defined", ""},
  };
  if (auto it = aliases.find(cs); it != aliases.end()) return it->second;
  return cs;
}

// UTF-8 with every byte that does not begin a well-formed sequence made
// U+FFFD. (glibc's iconv takes sequences beyond U+10FFFF as UTF-8, so it
// cannot do this.)
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = base::NextUtf8(s, i);
    if (cp == 0xFFFD && i == start + 1)
      base::AppendUtf8(out, 0xFFFD);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = base::NextUtf8(s, i);
    if (cp == 0xFFFD && i == start + 1) return false;
  }
  return true;
}

std::optional<BbsCharset> ParseBbsCharset(std::string_view name) {
  std::string n = base::AsciiLower(base::Trim(name));
  if (n == "cp437" || n == "ibmpc" || n == "ibm437" || n == "437") return BbsCharset::CP437;
  if (n == "utf-8" || n == "utf8") return BbsCharset::UTF8;
  if (n == "latin-1" || n == "latin1" || n == "iso-8859-1" || n == "iso8859-1") return BbsCharset::Latin1;
  return std::nullopt;
}

namespace {

// The names of a BBS character set: on the command line, in the CHRS
// kludge, and for iconv.
struct SetNames {
  std::string_view option, chrs, iconv;
};

const SetNames& NamesOf(BbsCharset set) {
  static constexpr SetNames kCP437{"cp437", "CHRS: CP437 2", "IBM437"};
  static constexpr SetNames kUTF8{"utf-8", "CHRS: UTF-8 4", "UTF-8"};
  static constexpr SetNames kLatin1{"latin-1", "CHRS: LATIN-1 2", "ISO-8859-1"};
  switch (set) {
    case BbsCharset::UTF8: return kUTF8;
    case BbsCharset::Latin1: return kLatin1;
    case BbsCharset::CP437: break;
  }
  return kCP437;
}

}  // namespace

std::string_view BbsCharsetName(BbsCharset set) { return NamesOf(set).option; }
std::string ChrsKludge(BbsCharset set) { return std::string(NamesOf(set).chrs); }
std::string IconvName(BbsCharset set) { return std::string(NamesOf(set).iconv); }

std::string CharsetOfChrs(std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::size_t end = v.find_first_of(" \t");
  std::string name = base::AsciiLower(v.substr(0, end));
  if (name.empty()) return "";
  if (name == "ibmpc" || name == "cp437" || name == "ibm437" || name == "pc-8") return "IBM437";
  if (name == "latin-1" || name == "latin1") return "ISO-8859-1";
  if (name == "utf-8" || name == "utf8") return "UTF-8";
  if (name == "ascii") return "IBM437";  // 7-bit texts: any byte above is the BBS's own
  if (name == "mac") return "MACINTOSH";
  if (!PlainCharsetName(name)) return "";
  iconv_t cd = Descriptor("UTF-8", name);
  return Usable(cd) ? base::AsciiLower(name) : "";
}

std::string ToBbsText(BbsCharset set, std::string_view in) {
  if (IsAscii(in)) return std::string(in);
  std::string clean = SanitizeUtf8(in);
  if (set == BbsCharset::UTF8) return clean;
  std::string_view utf8 = clean;
  TranslitLocale loc;
  std::string out;
  out.reserve(utf8.size());
  iconv_t cd = Descriptor(IconvName(set) + "//TRANSLIT", "UTF-8");
  if (!Usable(cd)) return set == BbsCharset::CP437 ? base::ToCP437(utf8) : std::string(utf8);
  Run(cd, utf8, out, [](std::string_view bad, std::string& o) {
    o += '?';
    return Utf8Len(bad);
  });
  return out;
}

std::string ToAsciiText(std::string_view in) {
  if (IsAscii(in)) return std::string(in);
  std::string clean = SanitizeUtf8(in);
  std::string_view utf8 = clean;
  TranslitLocale loc;
  std::string out;
  iconv_t cd = Descriptor("ASCII//TRANSLIT", "UTF-8");
  if (!Usable(cd)) {
    for (std::size_t i = 0; i < utf8.size();) {
      std::size_t n = Utf8Len(utf8.substr(i));
      out += n == 1 && static_cast<unsigned char>(utf8[i]) < 0x80 ? utf8[i] : '?';
      i += n;
    }
    return out;
  }
  Run(cd, utf8, out, [](std::string_view bad, std::string& o) {
    o += '?';
    return Utf8Len(bad);
  });
  return out;
}

std::string GuessText(std::string_view bytes, std::string_view fallback) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (fallback.empty()) return FromWindows1252(bytes);
  return DecodeCharset(fallback, bytes);
}

std::optional<std::string> ConvertStrict(std::string_view charset, std::string_view bytes) {
  std::string cs = base::AsciiLower(base::Trim(charset));
  if (!PlainCharsetName(cs)) return std::nullopt;
  iconv_t cd = Descriptor("UTF-8", cs);
  if (!Usable(cd)) return std::nullopt;
  std::string out;
  bool bad = false;
  if (!Run(cd, bytes, out, [&](std::string_view rest, std::string&) {
        bad = true;
        return rest.size();
      }) ||
      bad)
    return std::nullopt;
  return out;
}

std::string DecodeCharset(std::string_view label, std::string_view bytes) {
  std::string cs = CanonicalLabel(label);
  if (IsAscii(bytes)) {
    // Every set mail uses agrees with ASCII on these bytes, except the
    // stateful and 16-bit ones, which must be converted.
    if (cs.empty() || cs == "us-ascii" || cs == "utf-8" || cs.starts_with("iso-8859") || cs.starts_with("windows-") ||
        cs.starts_with("cp") || cs.starts_with("koi8"))
      return std::string(bytes);
  }
  if (cs.empty() || !PlainCharsetName(cs)) return GuessText(bytes);
  if (cs == "utf-8") return SanitizeUtf8(bytes);
  if (cs == "us-ascii" || cs == "iso-8859-1") {
    if (HasWindowsRange(bytes) || cs == "us-ascii") return cs == "us-ascii" ? GuessText(bytes) : FromWindows1252(bytes);
  }
  if (cs == "windows-1252" || cs == "cp1252") return FromWindows1252(bytes);
  iconv_t cd = Descriptor("UTF-8", cs);
  if (!Usable(cd)) return GuessText(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  Run(cd, bytes, out, [](std::string_view, std::string& o) {
    base::AppendUtf8(o, 0xFFFD);
    return std::size_t{1};
  });
  return out;
}

}  // namespace quorvin::mime
