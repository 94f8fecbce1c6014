// Message area definitions (MESSAGES.RA), the product's per-area extension
// records (MESSAGES.TVK) and the system's addresses (CONFIG.RA and AKAS.BBS).
// All files are read afresh on every call; a missing file reads as empty,
// any other failure to read one is returned.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/result.h"
#include "bbs/config.h"

namespace quorvin::bbs {

enum : std::uint8_t { MsgLocal = 0, MsgNetMail = 1, MsgEchoMail = 2, MsgInternet = 3, MsgNews = 4, MsgForum = 5 };
enum : std::uint8_t { MsgKindBoth = 0, MsgKindPrivate = 1, MsgKindPublic = 2, MsgKindROnly = 3, MsgKindNoReply = 4 };
inline constexpr std::uint8_t TvkMsgUsenet = 1;
inline constexpr std::size_t MessageSize = 224;
inline constexpr std::size_t TvkMessageSize = 287;

struct MessageArea {
  std::uint16_t AreaNum = 0;
  std::string Name;
  std::uint8_t Typ = 0, MsgKinds = 0, Attribute = 0, DaysKill = 0, RecvKill = 0;
  std::uint16_t CountKill = 0, ReadSecurity = 0, WriteSecurity = 0, SysopSecurity = 0;
  std::string OriginLine;
  std::uint8_t AkaAddress = 0, Age = 0;
  std::string JAMBase;  // path of the JAM base without extension
  std::uint16_t Group = 0;
  std::array<std::uint16_t, 3> AltGroup{};
  std::uint8_t Attribute2 = 0;
  std::uint16_t NetmailArea = 0;
};

struct TvkMessage {
  std::int32_t AreaNum = 0;
  std::string GroupName;
  std::uint8_t Attribute = 0, AccessSettings = 0;
  std::int32_t AttachArea = 0;
};

std::string AreasPath(const GlobalCfg& g);
Result<std::vector<MessageArea>> LoadAll(const GlobalCfg& g);
MessageArea ParseMessageArea(std::string_view b);
std::string EncodeMessageArea(const MessageArea& a);
std::string TvkPath(const GlobalCfg& g);
Result<std::vector<TvkMessage>> LoadTvkMessages(const GlobalCfg& g);
TvkMessage ParseTvkMessage(std::string_view b);
std::string EncodeTvkMessage(const TvkMessage& t);
MessageArea FindArea(const std::vector<MessageArea>& areas, std::uint16_t num);
TvkMessage FindTvk(const std::vector<TvkMessage>& eles, std::uint16_t area);
// Address nr: 0 to 9 from CONFIG.RA, the others from AKAS.BBS (record
// nr - 10); a zero address when there is no such record or file.
Result<Addr> GetAddress(const GlobalCfg* g, std::uint8_t nr);
Result<Addr> AreaAka(const GlobalCfg& g, const MessageArea& a);

}  // namespace quorvin::bbs
