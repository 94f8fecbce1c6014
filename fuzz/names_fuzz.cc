// Attachment names from arbitrary header values: charset conversion and
// encoded words never fail, and the cleaned name is always one plain file
// name (no separator, no control character, not "." or ".."), stable when
// cleaned again, as are its numbered variants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "actions/attach_in.h"
#include "mime/charset.h"
#include "mime/mime.h"

using namespace quorvin;

namespace {

void CheckName(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) std::abort();
  for (char c : n)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  if (mime::safeAttachName(n) != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: a charset name; the rest: the value.
  std::size_t cut = in.find('\0');
  std::string_view charset = cut == std::string_view::npos ? std::string_view("iso-8859-1") : in.substr(0, cut);
  std::string_view value = cut == std::string_view::npos ? in : in.substr(cut + 1);

  if (auto t = mime::toUTF8(charset, value)) (void)mime::safeAttachName(*t);
  std::string decoded = mime::decodeEncodedWords(value);
  if (value.find("=?") == std::string_view::npos && decoded != value) std::abort();
  std::string name = mime::safeAttachName(decoded);
  CheckName(name);
  CheckName(mime::sniffAttachName("application/octet-stream", decoded, value));
  CheckName(actions::numberedName(name, 7));

  // The same value as a parameter of a part's headers.
  std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                    "Content-Type: application/octet-stream; name=\"" + std::string(value) + "\"\r\n"
                    "Content-Disposition: attachment; filename*=" + std::string(charset) + "''" + std::string(value) +
                    "\r\n\r\ndata\r\n--b--\r\n";
  for (const auto& f : mime::parseMIME(msg).files) CheckName(f.Name);
  return 0;
}
