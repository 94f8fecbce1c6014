// User base files from arbitrary bytes: the first byte picks how much of the
// rest is the index, the next 16 bytes are the name asked for, and what is
// left is USERS.BBS. A search must not fault, and a user it finds must be a
// record that is not deleted and whose name or handle is the one asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bbs/userbase.h"
#include "support/temp_dir.h"

using namespace quorvin;
namespace ub = bbs::userbase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  std::size_t idxLen = static_cast<unsigned char>(in[0]) % 64;
  in.remove_prefix(1);
  std::string_view name = in.substr(0, 16);
  in.remove_prefix(name.size());
  std::string_view idx = in.substr(0, idxLen);
  in.remove_prefix(idx.size());

  ub::User u = ub::ParseUser(in, 0);
  if (ub::ParseUser(ub::EncodeUser(u), 0).ForwardTo != u.ForwardTo) std::abort();

  static testing::TempDir dir(testing::MemoryTempParent());
  dir.Write("usersidx.bbs", idx);
  dir.Write("users.bbs", in);
  bbs::GlobalCfg g;
  g.RaConfig.SysPath = dir.path() + "/";
  g.RaConfig.MsgBasePath = g.RaConfig.SysPath;
  auto searched = ub::Search(g, name);
  if (!searched) std::abort();  // the files were just written: they can be read
  if (const auto& found = *searched) {
    std::string q = ub::foldName(name);
    if (found->Deleted() || (ub::foldName(found->Name) != q && ub::foldName(found->Handle) != q)) std::abort();
  }
  return 0;
}
