// Reading mail as a reader shows it, and writing it for the Internet, on
// arbitrary input: nothing crashes or runs away, the text is valid UTF-8
// without control characters, every file has a name, encoded words decode
// to the text they were made of, and a message made 7-bit needs no 8BITMIME.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/bbs_charset.h"
#include "mime/charset.h"
#include "mime/header_out.h"
#include "mime/outgoing.h"
#include "mime/readable.h"

using namespace quorvin::mime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  ReadableMail m = ReadMail(in);
  if (!IsValidUtf8(m.text)) std::abort();
  for (char c : m.text) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) std::abort();
  }
  if (!m.text.empty() && m.text.back() == '\n') std::abort();
  for (const auto& f : m.files)
    if (f.Name.empty()) std::abort();
  for (const auto& [name, value] : m.header.fields())
    if (value.size() > 64 * 1024) std::abort();
  std::string subject = HeaderText(m.header.Get("Subject"));
  if (!IsValidUtf8(subject)) std::abort();

  // What goes out: header words and text bodies.
  std::string text = DecodeCharset("", in);
  if (!IsValidUtf8(text)) std::abort();
  std::string line;
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  if (line.size() < 4096) {
    std::string enc = EncodeUnstructured(line);
    if (!IsAscii(enc) || decodeEncodedWords(enc) != line) std::abort();
    std::string field = FoldedField("Subject", enc);
    if (field.find("\r\n") + 2 != field.size() && field.find("\r\n ") == std::string::npos) std::abort();
  }
  TextBody body = EncodeTextBody(text);
  if (body.encoding != "8bit" && !IsAscii(body.body)) std::abort();
  std::string seven = ToSevenBit(in);
  if (Needs8BitMime(seven)) std::abort();
  (void)AppendToText(in, "disclaimer \u00e4");
  (void)ToBbsText(BbsCharset::CP437, text);
  return 0;
}
