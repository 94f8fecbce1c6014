/*
 * Collects the system configuration, message areas, group entries, extra addresses and users in
 * memory, then WriteAll encodes each of them with the record codec into files in a temporary
 * directory. Load and Articles then read those files back through the program's own loader and JAM
 * reader. The Add calls and field changes must therefore come before WriteAll, and reads must come
 * after it.
 */
#include "support/bbs_fixture.h"

#include <stdexcept>

#include "base/codec.h"
#include "support/jam_read.h"

namespace quorvin::testing {

BbsFixture::BbsFixture() {
  config.SysPath = dir.path();
  config.Sysop = "Sysop Name";
  config.SystemName = "Quorvin Test BBS";
  config.Address[0] = base::Addr{2, 280, 1, 0};
}

// Returns a reference into areas, which the next AddArea can invalidate. A group entry is added
// only when group is not empty.
bbs::MessageArea& BbsFixture::AddArea(std::uint16_t num, const std::string& name, const std::string& group) {
  bbs::MessageArea a;
  a.AreaNum = num;
  a.Name = name;
  a.Typ = bbs::MsgInternet;
  a.JAMBase = dir.path() + "/msgs/" + name;
  areas.push_back(a);
  if (!group.empty()) {
    bbs::TvkMessage t;
    t.AreaNum = num;
    t.GroupName = group;
    tvk.push_back(t);
  }
  return areas.back();
}

bbs::userbase::User& BbsFixture::AddUser(const std::string& name, const std::string& handle) {
  bbs::userbase::User u;
  u.Name = name;
  u.Handle = handle;
  u.Security = 10;
  // Record is the index the user gets: 0 for the first user, 1 for the second, and so on. The
  // returned reference can be invalidated by the next AddUser.
  u.Record = static_cast<std::int32_t>(users.size());
  users.push_back(u);
  return users.back();
}

void BbsFixture::WriteAll() const {
  dir.Write("CONFIG.RA", bbs::EncodeConfig(config));
  // CONFIG.TVK is always written, from a fixed record.
  dir.Write("CONFIG.TVK", bbs::EncodeTvkConfig(bbs::TvkConfig{1, "", false, "", "", ""}));
  std::string ra, tv, ak;
  for (const auto& a : areas) ra += bbs::EncodeMessageArea(a);
  for (const auto& t : tvk) tv += bbs::EncodeTvkMessage(t);
  // Each address is four 16-bit fields, in the order zone, net, node, point.
  for (const auto& a : akas) {
    base::Writer w;
    w.U16(a.Zone);
    w.U16(a.Net);
    w.U16(a.Node);
    w.U16(a.Point);
    ak += w.B;
  }
  dir.Write("MESSAGES.RA", ra);
  dir.Write("MESSAGES.TVK", tv);
  if (!akas.empty()) dir.Write("AKAS.BBS", ak);
  dir.Write("msgs/.keep", "");
  if (!users.empty()) {
    std::string ub, ix;
    for (const auto& u : users) {
      ub += bbs::userbase::EncodeUser(u);
      ix += bbs::userbase::EncodeUsersIdx(u);
    }
    dir.Write("users.bbs", ub);
    dir.Write("usersidx.bbs", ix);
  }
}

// Throws, carrying the loader's error text, when the written files do not load.
bbs::GlobalCfg BbsFixture::Load() const {
  auto g = bbs::Load(dir.path(), "");
  if (!g) throw std::runtime_error("fixture config does not load: " + g.error().text());
  return *g;
}

// area is a position in areas, not an AreaNum, and at() throws when it is out of range. Headers
// whose article cannot be read are skipped.
std::vector<jam::Article> BbsFixture::Articles(std::size_t area) const {
  jam::Reader r = OpenReader(jam::jamBase(areas.at(area).JAMBase));
  std::vector<jam::Article> out;
  for (const auto& h : r.Headers())
    if (auto a = r.Read(h)) out.push_back(*a);
  return out;
}

}  // namespace quorvin::testing
