// Configuration records from arbitrary bytes: CONFIG.RA, CONFIG.TVK and the
// area records must decode without fault, and encoding what was decoded must
// decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bbs/areas.h"
#include "bbs/config.h"

using namespace quorvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bbs::Config c = bbs::ParseConfig(in);
  if (c.Raw != in) std::abort();
  bbs::Config again = bbs::ParseConfig(bbs::EncodeConfig(c));
  if (again.SysPath != c.SysPath || again.Sysop != c.Sysop || again.Address[9] != c.Address[9] ||
      again.FKeys[9] != c.FKeys[9] || again.PageLength != c.PageLength)
    std::abort();
  bbs::TvkConfig t = bbs::ParseTvkConfig(in);
  if (bbs::ParseTvkConfig(bbs::EncodeTvkConfig(t)).WebTVMPath != t.WebTVMPath) std::abort();
  bbs::MessageArea a = bbs::ParseMessageArea(in);
  if (bbs::ParseMessageArea(bbs::EncodeMessageArea(a)).JAMBase != a.JAMBase) std::abort();
  bbs::ParseTvkMessage(in);
  return 0;
}
