// The parsed command line. The collect and post actions receive it whole;
// the command-line parser in cli fills it.
#pragma once

#include <cstdint>
#include <string>

#include "mime/bbs_charset.h"
#include "net/sasl.h"
#include "net/conn.h"
#include "net/server.h"

namespace quorvin::actions {

// Messages one collect asks the server for at most (--max-messages).
inline constexpr std::int32_t DefaultMaxMessages = 5000;
// The minimum rate of a multi-line reply (--speed-limit, --speed-time).
inline constexpr std::int32_t DefaultSpeedLimit = 1000;  // bytes a second
inline constexpr std::int32_t DefaultSpeedTime = 60;     // seconds
// The size of the largest message collect takes (--max-size): 5 MiB.
inline constexpr std::int32_t DefaultMaxSize = 5242880;

// Where the password (or OAuth2 token) of a login comes from: the part of
// -U/-W after the last '@', or one of the sources below, which leave the
// whole of -U/-W to the user name.
enum class SecretFrom : std::uint8_t {
  kArgs,     // -U<user>@<password>
  kFile,     // --pop3-password-file=FILE: its first line
  kCommand,  // --pop3-password-command=CMD: the first line it prints
  kEnv,      // QUORVIN_POP3_PASSWORD
};
struct SecretSource {
  SecretFrom from = SecretFrom::kArgs;
  std::string where;  // the file or the command; the variable's name for kEnv
  bool operator==(const SecretSource&) const = default;
};

struct MailerOptions {
  bool Get = false;           // -R collect new mail from the POP3 server
  bool Toss = false;          // -T toss the inbound queue into the message base
  bool Scan = false;          // -S scan a message area for new outgoing messages
  bool Send = false;          // -P post the outbound queue to the SMTP server
  bool TrashBounces = false;  // -F forward mail for unknown recipients to the bounce user
  bool ReplyTo = false;       // -Y set a Reply-To: field on posted messages
  bool InsecureTLS = false;   // -O accept self-signed TLS certificates
  std::int32_t MsgArea = 0;   // -A area that collected mail is tossed into; 0 = not given
  std::int32_t ScanArea = 0;  // -C area that the scan reads; 0 = not given
  std::string BounceName;     // -B user that receives bounced mail; filled in by the run when empty
  std::string EmailHost;      // -E domain of the users' addresses; empty = FTN form
  std::string Disclaimer;     // -D text file appended to every posted message; empty = none
  net::ServerSpec POP3{"", net::DefaultPOP3, net::TLSOff};  // -H
  net::ServerSpec SMTP{"", net::DefaultSMTP, net::TLSOff};  // -I
  std::string POP3User;       // -U user name
  std::string POP3Pass;       // -U password
  std::string SMTPUser;       // -W user name; empty = no SMTP authentication
  std::string SMTPPass;       // -W password
  SecretSource POP3Secret;    // where POP3Pass comes from (cli::ReadPasswords fills it in)
  SecretSource SMTPSecret;    // where SMTPPass comes from
  net::Pop3Auth POP3Auth = net::Pop3Auth::kUser;     // --pop3-auth=: with OAuth2, POP3Pass is an access token
  net::SmtpAuth SMTPAuth = net::SmtpAuth::kDefault;  // --smtp-auth=: likewise SMTPPass
  mime::MailText Text;        // --charset=<set>, --raw-mail: how mail text crosses the gateway
  std::int32_t MaxMessages = DefaultMaxMessages;  // --max-messages=<n>: a collect's messages per run
  std::int32_t SpeedLimit = DefaultSpeedLimit;    // --speed-limit=<bytes>: minimum rate of a long reply ...
  std::int32_t SpeedTime = DefaultSpeedTime;      // --speed-time=<seconds>: ... averaged over this long
  bool AllowPlaintextAuth = false;  // --allow-plaintext-auth: passwords may go to a server without TLS
  std::string POP3Fingerprint;  // --pop3-fingerprint=SHA256:<hex>: the one certificate the POP3 server may show
  std::string SMTPFingerprint;  // --smtp-fingerprint=SHA256:<hex>: the same for the SMTP server (64 hex digits)
  std::string CAFile;           // --ca-file=FILE: further trusted CAs (PEM)
  bool Verbose = false;       // -v, --verbose: the POP3 and SMTP dialogue on standard error, secrets masked
  // What collect does with large messages.
  std::int32_t MaxSize = DefaultMaxSize;  // --max-size=<bytes>: larger messages are not stored
  bool DeleteOversize = false;  // --delete-oversize: ... but deleted on the server instead of left there
  bool Keep = false;            // --keep: leave every message on the server, fetch each once (email_in.seen)
  // Empty when the command line is usable; otherwise the offending argument,
  // "?" for a request for help, or "POP3", "SMTP", "AREA", "SCAN" for a
  // missing required value.
  std::string Invalid;
  // What is wrong with the command line, in words, for the usage error
  // ("-R needs -A<area>", "no blank after -C: write -C1"); empty when the
  // offending argument says it all.
  std::string Problem;

  bool operator==(const MailerOptions&) const = default;
};

// What the TLS handshake with the POP3 (pop3) or SMTP server accepts.
inline net::TlsTrust TrustFor(const MailerOptions& o, bool pop3) {
  net::TlsTrust t(o.InsecureTLS);
  t.sha256 = pop3 ? o.POP3Fingerprint : o.SMTPFingerprint;
  t.fingerprintOption = pop3 ? "--pop3-fingerprint" : "--smtp-fingerprint";
  t.caFile = o.CAFile;
  return t;
}

}  // namespace quorvin::actions
