// The MIME decoder on arbitrary messages: it never fails or crashes, every
// attachment has a name that naming again leaves as it is, and the line-end
// and transfer codecs keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "mime/mime.h"
#include "mime/multipart.h"
#include "mime/transfer.h"

using namespace quorvin::mime;
using quorvin::base::DecodeBase64;
using quorvin::base::EncodeBase64;
using quorvin::base::EncodeBase64Lines;

namespace {
bool OnlyCRLF(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  ParsedMIME r = parseMIME(in);
  for (const auto& f : r.files) {
    if (f.Name.empty()) std::abort();
    if (sniffAttachName(f.Type, f.Name, f.Data) != f.Name) std::abort();
    if (safeAttachName(f.Name) != f.Name && f.Name.rfind("attach.", 0) != 0) std::abort();
  }
  if (r.files.empty() && r.out != in && !OnlyCRLF(r.out)) std::abort();

  // The input as a multipart body with a boundary taken from its first bytes.
  std::string boundary(in.substr(0, std::min<std::size_t>(in.size(), 1 + (size % 7))));
  WalkResult w = walkMultipart(in, boundary);
  (void)w;
  MultipartReader mr(in, "b");
  std::size_t parts = 0;
  while (auto p = mr.NextPart()) {
    if (p->raw.data() < in.data() || p->raw.data() + p->raw.size() > in.data() + in.size()) std::abort();
    if (p->damaged && (!p->header.empty() || p->quotedPrintable)) std::abort();
    (void)p->Data();
    if (++parts > size + 1) std::abort();
  }

  std::string crlf = quorvin::base::ToCRLF(in, quorvin::base::LineEnds::kAny);
  if (!OnlyCRLF(crlf) || quorvin::base::ToCRLF(crlf, quorvin::base::LineEnds::kAny) != crlf) std::abort();
  HeadersBody hb = splitHeadersBody(in);
  if (hb.hdr.find('\r') != std::string::npos || hb.body.find('\r') != std::string::npos) std::abort();

  if (DecodeBase64(EncodeBase64Lines(in)) != std::string(in)) std::abort();
  if (auto d = DecodeBase64(in)) {
    // Whatever decodes re-encodes to the same bytes.
    if (DecodeBase64(EncodeBase64(*d)) != *d) std::abort();
  }
  QPResult q = DecodeQuotedPrintable(in);
  if (q.data.size() > in.size()) std::abort();
  (void)decodeTransfer(in.substr(0, 16), in);
  return 0;
}
