/*
 * Reads and writes the message area list and its per-area extension records, and looks up the
 * system's addresses. Both record files sit in the configured system directory under a lower-case
 * or an upper-case name, and LoadRecords reads them whole at a fixed record size. One field lambda
 * per layout is walked by both DecodeRecord and EncodeRecord, so parsing and encoding use the same
 * offsets. The Find helpers scan in order and return a default record when nothing matches.
 */
#include "bbs/areas.h"

#include "base/codec.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/present.h"

namespace quorvin::bbs {

namespace {

std::string PathLowerFirst(const GlobalCfg& g, const char* lower, const char* upper) {
  std::string p = platform::Join(g.RaConfig.SysPath, lower);
  // Any entry Stat finds, a directory included, keeps the lower-case path; otherwise the
  // upper-case path is returned without being checked.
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

namespace {

// A MESSAGES.RA record: 0 AreaNum, 4 Name[40], 45 Typ ... 50 CountKill,
// 52 ReadSecurity, 62 WriteSecurity, 72 SysopSecurity, 82 OriginLine[60].
constexpr auto kMessageAreaFields = [](auto& io, auto& a) {
  // The Skip calls step over bytes the struct does not keep, so the offsets in the comment above
  // hold; changing one shifts every later field in both parsing and encoding.
  io.Field(a.AreaNum);
  io.Skip(2);
  io.Str(40, a.Name);
  io.Fields(a.Typ, a.MsgKinds, a.Attribute, a.DaysKill, a.RecvKill, a.CountKill, a.ReadSecurity);
  io.Skip(8);
  io.Field(a.WriteSecurity);
  io.Skip(8);
  io.Field(a.SysopSecurity);
  io.Skip(8);
  io.Str(60, a.OriginLine);
  io.Fields(a.AkaAddress, a.Age);
  io.Str(60, a.JAMBase);
  io.Field(a.Group);
  for (auto& g : a.AltGroup) io.Field(g);
  io.Fields(a.Attribute2, a.NetmailArea);
};

constexpr auto kTvkMessageFields = [](auto& io, auto& t) {
  io.Field(t.AreaNum);
  // GroupName's 128 bytes follow the 4-byte area number.
  io.Str(128, t.GroupName);
  io.Fields(t.Attribute, t.AccessSettings, t.AttachArea);
};

constexpr auto kAkaFields = [](auto& io, auto& a) { io.Fields(a.Zone, a.Net, a.Node, a.Point); };

}  // namespace

MessageArea ParseMessageArea(std::string_view b) { return base::DecodeRecord<MessageArea>(b, kMessageAreaFields); }

std::string EncodeMessageArea(const MessageArea& a) { return base::EncodeRecord(a, MessageSize, kMessageAreaFields); }

TvkMessage ParseTvkMessage(std::string_view b) { return base::DecodeRecord<TvkMessage>(b, kTvkMessageFields); }

std::string EncodeTvkMessage(const TvkMessage& t) { return base::EncodeRecord(t, TvkMessageSize, kTvkMessageFields); }

MessageArea FindArea(const std::vector<MessageArea>& areas, std::uint16_t num) {
  // With duplicate area numbers the first record wins; no match gives AreaNum 0.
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
  // Without a configuration the zero address is returned as a success.
  if (!g) return Addr{};
  if (nr < 10) return g->RaConfig.Address[nr];
  std::string path = platform::Join(g->RaConfig.SysPath, "akas.bbs");
  // Here the lower-case name is kept only if Exists reports it; otherwise the upper-case file is
  // opened.
  if (!platform::Exists(path)) path = platform::Join(g->RaConfig.SysPath, "AKAS.BBS");
  auto f = platform::OpenIfPresent(path);
  if (!f) return Fail(f.error());
  // A file that is not present reads as the zero address rather than an error.
  if (!*f) return Addr{};
  // Each AKAS.BBS record is 8 bytes, four 16-bit numbers; address 11 starts at byte 8.
  auto rec = (*f)->ReadAt(static_cast<std::uint64_t>(nr - 10) * 8, 8);
  if (!rec) return Fail(platform::ReadError(path, rec.error()));
  // A read cut short by the file's end gives the zero address: address 12 in a 20-byte file gets
  // only bytes 16 to 19.
  if (rec->size() < 8) return Addr{};
  return base::DecodeRecord<Addr>(*rec, kAkaFields);
}

Result<Addr> AreaAka(const GlobalCfg& g, const MessageArea& a) { return GetAddress(&g, a.AkaAddress); }

}  // namespace quorvin::bbs
