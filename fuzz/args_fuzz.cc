// The command line and server specifications from arbitrary bytes: the input
// is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.h"
#include "net/server.h"

using namespace quorvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  // Running to i == size makes the text after the last NUL the final argument, so k NUL bytes give
  // k+1 arguments and an empty input gives one empty argument.
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  auto o = cli::ParseMailerArgs(args);
  // A parse that reports no invalid arguments but asks for a scan must name a nonzero area.
  if (o.Invalid.empty() && o.Scan && o.ScanArea == 0) std::abort();
  for (int def : {25, 110}) {
    auto s = net::ParseServer(in, def);
    if (s.Port <= 0) std::abort();
    if (s.TLS != net::TLSOff && s.TLS != net::TLSImplicit && s.TLS != net::TLSStart) std::abort();
    s.Addr();
  }
  auto [user, pass] = cli::splitUserPass(in);
  // User and password together must account for every input byte, plus one for the '@' when the
  // input holds one.
  if (user.size() + pass.size() + (in.find('@') != std::string::npos ? 1 : 0) != in.size()) std::abort();
  return 0;
}
