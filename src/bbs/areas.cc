#include "bbs/areas.h"

#include "base/codec.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/present.h"

namespace quorvin::bbs {

using base::Buf;
using base::Writer;

namespace {

std::string PathLowerFirst(const GlobalCfg& g, const char* lower, const char* upper) {
  std::string p = platform::Join(g.RaConfig.SysPath, lower);
  if (platform::Stat(p)) return p;
  return platform::Join(g.RaConfig.SysPath, upper);
}

}  // namespace

std::string AreasPath(const GlobalCfg& g) { return PathLowerFirst(g, "messages.ra", "MESSAGES.RA"); }
std::string TvkPath(const GlobalCfg& g) { return PathLowerFirst(g, "messages.tvk", "MESSAGES.TVK"); }

Result<std::vector<MessageArea>> LoadAll(const GlobalCfg& g) {
  return LoadRecords<MessageArea>(AreasPath(g), MessageSize,
                                  [](std::string_view b, std::size_t) { return ParseMessageArea(b); });
}

Result<std::vector<TvkMessage>> LoadTvkMessages(const GlobalCfg& g) {
  return LoadRecords<TvkMessage>(TvkPath(g), TvkMessageSize,
                                 [](std::string_view b, std::size_t) { return ParseTvkMessage(b); });
}

MessageArea ParseMessageArea(std::string_view b) {
  MessageArea a;
  Buf r = base::NewBuf(b);
  a.AreaNum = r.U16();
  r.U16();
  a.Name = r.PString(40);
  a.Typ = r.U8();
  a.MsgKinds = r.U8();
  a.Attribute = r.U8();
  a.DaysKill = r.U8();
  a.RecvKill = r.U8();
  a.CountKill = r.U16();
  a.ReadSecurity = r.U16();
  r.Skip(8);
  a.WriteSecurity = r.U16();
  r.Skip(8);
  a.SysopSecurity = r.U16();
  r.Skip(8);
  a.OriginLine = r.PString(60);
  a.AkaAddress = r.U8();
  a.Age = r.U8();
  a.JAMBase = r.PString(60);
  a.Group = r.U16();
  for (auto& g : a.AltGroup) g = r.U16();
  a.Attribute2 = r.U8();
  a.NetmailArea = r.U16();
  return a;
}

std::string EncodeMessageArea(const MessageArea& a) {
  Writer w;
  w.U16(a.AreaNum);
  w.U16(0);
  w.PString(40, a.Name);
  w.U8(a.Typ);
  w.U8(a.MsgKinds);
  w.U8(a.Attribute);
  w.U8(a.DaysKill);
  w.U8(a.RecvKill);
  w.U16(a.CountKill);
  w.U16(a.ReadSecurity);
  w.Pad(62);
  w.U16(a.WriteSecurity);
  w.Pad(72);
  w.U16(a.SysopSecurity);
  w.Pad(82);
  w.PString(60, a.OriginLine);
  w.U8(a.AkaAddress);
  w.U8(a.Age);
  w.PString(60, a.JAMBase);
  w.U16(a.Group);
  for (auto g : a.AltGroup) w.U16(g);
  w.U8(a.Attribute2);
  w.U16(a.NetmailArea);
  w.Pad(MessageSize);
  return w.B;
}

TvkMessage ParseTvkMessage(std::string_view b) {
  TvkMessage t;
  Buf r = base::NewBuf(b);
  t.AreaNum = r.I32();
  t.GroupName = r.PString(128);
  t.Attribute = r.U8();
  t.AccessSettings = r.U8();
  t.AttachArea = r.I32();
  return t;
}

std::string EncodeTvkMessage(const TvkMessage& t) {
  Writer w;
  w.I32(t.AreaNum);
  w.PString(128, t.GroupName);
  w.U8(t.Attribute);
  w.U8(t.AccessSettings);
  w.I32(t.AttachArea);
  w.Pad(TvkMessageSize);
  return w.B;
}

MessageArea FindArea(const std::vector<MessageArea>& areas, std::uint16_t num) {
  for (const auto& a : areas)
    if (a.AreaNum == num) return a;
  return MessageArea{};
}

TvkMessage FindTvk(const std::vector<TvkMessage>& eles, std::uint16_t area) {
  for (const auto& t : eles)
    if ((static_cast<std::uint32_t>(t.AreaNum) & 0xFFFF) == area) return t;
  return TvkMessage{};
}

Result<Addr> GetAddress(const GlobalCfg* g, std::uint8_t nr) {
  if (!g) return Addr{};
  if (nr < 10) return g->RaConfig.Address[nr];
  std::string path = platform::Join(g->RaConfig.SysPath, "akas.bbs");
  if (!platform::Exists(path)) path = platform::Join(g->RaConfig.SysPath, "AKAS.BBS");
  auto f = platform::OpenIfPresent(path);
  if (!f) return Fail(f.error());
  if (!*f) return Addr{};
  auto rec = (*f)->ReadAt(static_cast<std::uint64_t>(nr - 10) * 8, 8);
  if (!rec) return Fail(platform::ReadError(path, rec.error()));
  if (rec->size() < 8) return Addr{};
  Buf r = base::NewBuf(*rec);
  Addr a;
  a.Zone = r.U16();
  a.Net = r.U16();
  a.Node = r.U16();
  a.Point = r.U16();
  return a;
}

Result<Addr> AreaAka(const GlobalCfg& g, const MessageArea& a) { return GetAddress(&g, a.AkaAddress); }

}  // namespace quorvin::bbs
