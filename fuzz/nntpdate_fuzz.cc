// Date fields: reading arbitrary text never crashes and gives the current
// time for what it cannot read; a written date reads back as the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "actions/nntp_date.h"
#include "platform/system.h"
#include "support/test_env.h"

using namespace quorvin::actions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = [] {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return true;
  }();
  // A fixed clock: the two-digit years are read against it.
  static quorvin::testing::TestEnv env;
  env.clock = 1700000000;
  (void)once;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::int64_t t = parseNntpDate(in);
  // Every form has a four- or two-digit year: the result stays within them.
  if (t != 1700000000 && (t < -62200000000LL || t > 253403000000LL)) std::abort();

  if (size >= 8) {
    std::int64_t v;
    std::memcpy(&v, data, 8);
    // Years 1 to 9999, the range the Date form can write.
    const std::int64_t lo = -62135596800LL + 86400, hi = 253402300799LL - 86400;
    std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
    std::int64_t when = lo + static_cast<std::int64_t>(static_cast<std::uint64_t>(v) % span);
    if (when == 0) when = 1;
    std::string text = MakeNntpDate(when);
    if (parseNntpDate(text) != when) std::abort();
  }
  return 0;
}
