// File area and file database records from arbitrary bytes: decoding never
// reads past the end, records encode to their fixed sizes, an entry read
// from a record writes back the same name bytes, and descriptions hold no
// CR and no trailing line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bbs/fdb.h"
#include "bbs/files.h"

using namespace quorvin::bbs::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FilesArea a = ParseFilesArea(in);
  if (EncodeFilesArea(a).size() != FilesAreaSize) std::abort();
  if (ParseFilesArea(EncodeFilesArea(a)).FilePath != a.FilePath) std::abort();

  FilesHdr h = ParseFilesHdr(in, 3);
  std::string enc = EncodeFilesHdr(h);
  if (enc.size() != FilesHdrSize) std::abort();
  if (in.size() >= FilesNameField && enc.substr(0, FilesNameField) != in.substr(0, FilesNameField)) std::abort();
  if (EncodeFilesIdx(HeaderToIdx(h)).size() != FilesIdxSize) std::abort();
  FilesHdr back = ParseFilesHdr(enc, 3);
  if (back.Name != h.Name || back.LongDescPtr != h.LongDescPtr || back.Keywords != h.Keywords) std::abort();

  for (std::int64_t off : {std::int64_t(-1), std::int64_t(0), std::int64_t(size / 2), std::int64_t(size)}) {
    std::string d = descAt(in, off);
    if (d.find('\r') != std::string::npos || (!d.empty() && d.back() == '\n')) std::abort();
  }
  return 0;
}
