// The BBS's system configuration: CONFIG.RA (one fixed record) and the
// product's extension CONFIG.TVK, found among the usual directories and
// loaded once per run into a GlobalCfg that every action reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/result.h"

namespace quorvin::bbs {

using base::Addr;

using Flag = std::array<std::uint8_t, 4>;

// Offsets in Raw at which 17 fields were read.
struct CfgOff {
  int SystemName = 0, Sysop = 0, Location = 0, LogonPrompt = 0, KeyboardPwd = 0, MenuPath = 0,
      TextPath = 0, MsgBasePath = 0, SysPath = 0, FileBase = 0, NewSecurity = 0, PasswordTries = 0,
      MinPwdLen = 0, ANSI = 0, OneWord = 0, PageLength = 0, AskHandle = 0;
};

struct Config {
  std::uint16_t VersionID = 0;
  std::uint8_t ProductID = 0;
  std::uint16_t MinimumBaud = 0;
  std::string MenuPath, TextPath, AttachPath, Nodelist, MsgBasePath, SysPath, ExternalEd;
  std::array<Addr, 10> Address{};
  std::string SystemName;
  std::uint16_t NewSecurity = 0, NewCredit = 0;
  Flag NewFlags{};
  std::string OriginLine, QuoteString, Sysop, LogFileName;
  bool FastLogon = false, StrictPwdChecking = false;
  std::uint8_t PwdBoard = 0, BadPwdArea = 0;
  bool OneWord = false;
  std::uint8_t CheckMail = 0, ANSI = 0, ClearScreen = 0, MorePrompt = 0, KillSent = 0;
  std::uint16_t CrashAskSec = 0, CrashSec = 0;
  std::uint8_t NormFore = 0, NormBack = 0, HiFore = 0, WindFore = 0, WindBack = 0, BorderFore = 0,
               BorderBack = 0;
  std::array<std::string, 10> FKeys;
  bool FreezeChat = false;
  std::string ChatCommand;
  bool AutoChatCapture = false, LimitLocal = false, SavePasswords = false;
  std::string LogonPrompt, Location, FileBase, EchoChar;
  std::uint8_t HotKeys = 0, AVATAR = 0;
  std::uint16_t PasswordTries = 0, LogonTime = 0, UserTimeOut = 0;
  std::uint8_t MinPwdLen = 0;
  bool MultiLine = false, AskHandle = false, AskBirthDate = false;
  std::uint8_t NewUserGroup = 0;
  std::string FileLine, LangHdr, LanguagePrompt;
  std::uint8_t NewUserLang = 0, EMSIEnable = 0;
  bool EMSINewUser = false;
  std::string KeyboardPwd;
  bool CapLocation = false;
  std::string SemPath;
  std::uint8_t LeftBracket = 0, RightBracket = 0;
  std::uint16_t PageLength = 0;
  std::string Raw;  // every byte of the file as read
  CfgOff Off;
};

struct TvkConfig {
  std::uint16_t VersionID = 0;
  std::string UtilityLog;
  bool CapitalizeUsername = false;
  std::string AttachPassword;
  std::string WebHTMLPath;
  std::string WebTVMPath;
};

struct GlobalCfg {
  Config RaConfig;
  TvkConfig TvConfig;
  std::string CfgPath;  // CONFIG.RA as read
  std::string TvkPath;  // CONFIG.TVK as found; empty when none
};

// Size of the CONFIG.RA layout and of the CONFIG.TVK layout.
inline constexpr std::size_t ConfigSize = 5819;
inline constexpr std::size_t TvkConfigSize = 772;

// Candidate directories for the configuration, in search order.
std::vector<std::string> SearchDirs(const std::string& sysPath, const std::string& exeDir);
// The first existing regular file dir/name, all names tried in a directory
// before the next; "" when none.
std::string FindFile(const std::vector<std::string>& dirs, const std::vector<std::string>& names);
Config ParseConfig(std::string_view b);
TvkConfig ParseTvkConfig(std::string_view b);
// Encoders of the two records (the fixture writers and tests build files with
// them; the program itself never writes the configuration).
std::string EncodeConfig(const Config& c);
std::string EncodeTvkConfig(const TvkConfig& t);
// Finds and reads CONFIG.RA and, when there is one, CONFIG.TVK (else its
// defaults); a file that is found but cannot be read is an error naming it.
Result<GlobalCfg> Load(const std::string& sysHint, const std::string& exeDir);
// Whether the CONFIG.RA that was read looks like one: a whole record, and
// every text field within its capacity. A run refuses a file that is not,
// instead of working on paths read from random bytes.
Status CheckConfig(const GlobalCfg& g);

}  // namespace quorvin::bbs
