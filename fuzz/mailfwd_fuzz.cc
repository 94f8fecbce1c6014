// MAILFWD.CTL as the sysop may write it: every rule has a command word and,
// except ALTFIELD, a name; no field holds white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/fwd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& r : quorvin::actions::parseMailFwd(in)) {
    if (r.cmd.empty() || (r.to.empty() && r.cmd != "ALTFIELD")) std::abort();
    for (char ch : r.to + r.alias)
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') std::abort();
  }
  return 0;
}
