/*
 * Turns the mailer's argument list into MailerOptions and gets the passwords those options name.
 * ParseMailerArgs walks the arguments once and stops at the first bad one, setting Invalid and
 * sometimes Problem. After the walk it adds the environment's password variables as sources,
 * splits the -U/-W values, and reports the first value a requested action still lacks.
 * BlankPasswords then clears -U/-W passwords from argv using the parsed options, and ReadPasswords
 * fills POP3Pass and SMTPPass from a file, command or variable. Raw password copies are wiped on
 * every return path.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/text.h"
#include "mime/bbs_charset.h"
#include "net/conn.h"
#include "platform/secret.h"
#include "platform/system.h"

namespace quorvin::cli {

std::pair<std::string, std::string> splitUserPass(std::string_view s) {
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, at)), std::string(s.substr(at + 1))};
}

namespace {

// The value of a numeric setting: decimal digits only, from 1 to max.
std::optional<std::int32_t> setting(std::string_view v, std::int32_t max) {
  // Ten digits at most means the int64 total cannot overflow: 9999999999 fits. Leading zeros count
  // toward the ten, and "0" fails the range check below, so "0042" with max 100 gives 42.
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  if (n < 1 || n > max) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

}  // namespace

// The usage text, built from one leading fragment joined to adjacent string literals; the help
// path prints it.
std::string MailerHelp() {
  return std::string(" ") + "* " + "Command-line parameters:\n\n" +
         "         -R               Collect new email from the server\n"
         "         -T               Toss messages into messagebase\n"
         "         -S               Scan messagebase for new messages\n"
         "         -P               Send messages to mail server\n"
         "         -F               Forward unknown recipients to the bounce user\n"
         "         -Y               Set Reply-To: field at the sent messages\n"
         "         -O               Allow self-signed TLS certificates\n"
         "         -H<name>[:port]  POP3 host (port 995 = POP3S; suffix s = implicit TLS)\n"
         "         -I<name>[:port]  SMTP host (465 = SMTPS, 587 = STARTTLS; suffix s/t)\n"
         "         -D[filename]     Filename specifies a textfile that will be added to\n"
         "                          any posted message\n"
         "         -E<domainname>   Domainname for email address, FTN is used when empty\n"
         "         -A<areanum>      Specify an areanumber where to toss new mail in\n"
         "         -C<areanum>      Specify an areanumber where to scan new mail from\n"
         "         -B<bouncename>   Specify an username to where all bounced e-mail is\n"
         "                          sent to\n"
         "         -U<name>@<pword> Username and password to use for the POP3 connection\n"
         "         -W<name>@<pword> Username and password to use for the SMTP connection\n"
         "                          If used, the SMTP server may set the From: field\n"
         "                          with this Username. -Y recommended in that case.\n"
         "         --charset=<set>  Character set of the BBS's messages: cp437 (default),\n"
         "                          utf-8 or latin-1\n"
         "         --raw-mail       Pass mail text on as bytes, unconverted and undecoded\n"
         "         --max-messages=<n>\n"
         "                          Collect at most n messages a run (default 5000)\n"
         "         --speed-limit=<bytes>, --speed-time=<seconds>\n"
         "                          End a session whose long replies come more slowly\n"
         "                          (default 1000 bytes a second over 60 seconds)\n"
         "         --pop3-password-file=<file>, --smtp-password-file=<file>\n"
         "                          Read the password from the file's first line (the file\n"
         "                          must be private: mode 600); -U/-W then give the user only\n"
         "         --pop3-password-command=<cmd>, --smtp-password-command=<cmd>\n"
         "                          Take the password from the first line the command prints\n"
         "                          (also QUORVIN_POP3_PASSWORD, QUORVIN_SMTP_PASSWORD)\n"
         "         --pop3-auth=user|xoauth2|oauthbearer\n"
         "         --smtp-auth=plain|login|xoauth2|oauthbearer\n"
         "                          Login mechanism; with OAuth2 the password is an access\n"
         "                          token (default: USER/PASS; PLAIN, then LOGIN)\n"
         "         --max-size=<bytes>\n"
         "                          Leave larger messages on the server (default 5242880)\n"
         "         --delete-oversize\n"
         "                          Delete messages over --max-size instead of leaving them\n"
         "         --keep           Leave all mail on the server; fetch each message once\n"
         "                          (by its unique id, remembered in email_in.seen)\n"
         "         --pop3-fingerprint=SHA256:<hex>, --smtp-fingerprint=SHA256:<hex>\n"
         "                          Accept exactly the server certificate with that SHA-256\n"
         "         --ca-file=<file> Trust the CAs in this PEM file besides the system's\n"
         "         --allow-plaintext-auth\n"
         "                          Send passwords to a server that offers no TLS\n"
         "         -v, --verbose    Show the POP3 and SMTP dialogue on standard error\n"
         "                          (passwords masked)\n"
         "         -h, --help       Show this text;  --version  show the version\n";
}

namespace {

// The options whose value is glued to the letter.
constexpr std::string_view kValueLetters = "ABCDEHIUW";

// An example value for each of them, for the hint on a stray blank.
std::string_view exampleValue(char letter) {
  // Only A, B, C, D, E, H, I, U and W reach here, through kValueLetters, so the default answers
  // for -U and -W.
  switch (letter) {
    case 'A':
    case 'C': return "1";
    case 'B': return "Sysop_Name";
    case 'D': return "disclaimer.txt";
    case 'E': return "bbs.example.org";
    case 'H': return "pop.example.org:995";
    case 'I': return "smtp.example.org:587";
    default: return "user@password";
  }
}

}  // namespace

// Tested before any letter option, so "-h" means help while "-H…" is the POP3 host; a bare "-H" is
// a host option with an empty value.
bool IsHelpRequest(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?"; }

// ParseMailerArgs only checks whether these are set; ReadPasswords takes their values out of the
// environment.
const char* const kPOP3PasswordVar = "QUORVIN_POP3_PASSWORD";
const char* const kSMTPPasswordVar = "QUORVIN_SMTP_PASSWORD";

namespace {

// The name a password source has in messages.
std::string sourceName(const actions::SecretSource& s, std::string_view proto) {
  // The default covers kArgs: the password written after '@' in -U or -W.
  switch (s.from) {
    case actions::SecretFrom::kFile: return fmt::format("--{}-password-file", proto);
    case actions::SecretFrom::kCommand: return fmt::format("--{}-password-command", proto);
    case actions::SecretFrom::kEnv: return s.where;
    default: return "the password in -" + std::string(proto == "pop3" ? "U" : "W");
  }
}

}  // namespace

// Returns at the first unusable argument with Invalid set, or "?" for a help request. Otherwise
// the post-pass below may still set Invalid and Problem.
MailerOptions ParseMailerArgs(const std::vector<std::string>& args) {
  MailerOptions o;
  // -U and -W are split once all options are known: with another password
  // source the whole value is the user name.
  std::optional<std::string> rawUser[2];
  // Its destructor runs on every return, including the early ones inside the loop, so the raw
  // -U/-W texts never outlive parsing unwiped.
  struct WipeRaw {
    std::optional<std::string>* raw;
    ~WipeRaw() {
      for (int i = 0; i < 2; ++i)
        if (raw[i]) platform::WipeSecret(*raw[i]);
    }
  } wipeRaw{rawUser};
  // A second source for one login is refused.
  auto setSource = [&o](actions::SecretSource& slot, actions::SecretSource want, std::string_view proto,
                        const std::string& arg) {
    // Only the default kArgs source may be replaced. A file, command or variable given twice, or
    // two different ones, fails and names both in the message.
    if (slot.from != actions::SecretFrom::kArgs) {
      o.Invalid = arg;
      o.Problem = fmt::format("two passwords for {}: {} and {}; give one", proto == "pop3" ? "POP3" : "SMTP",
                              sourceName(slot, proto), sourceName(want, proto));
      return false;
    }
    slot = std::move(want);
    return true;
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // Empty arguments are skipped, not rejected.
    if (arg.empty()) continue;
    // Example: "-C" "1" fails on "1" with "no blank after -C: write -C1". For -U/-W the typed
    // value is not echoed; the example "user@password" is shown instead.
    if (arg[0] != '-' && arg[0] != '/') {
      o.Invalid = arg;
      // "-C 1": the value was written apart from its letter.
      if (k > 0) {
        const std::string& before = args[k - 1];
        if (before.size() == 2 && (before[0] == '-' || before[0] == '/') &&
            kValueLetters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(before[1])))) !=
                std::string_view::npos) {
          char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(before[1])));
          bool secret = letter == 'U' || letter == 'W';
          o.Problem = "no blank after " + before + ": write " + before +
                      (secret ? std::string(exampleValue(letter)) : arg);
        }
      }
      return o;
    }
    // Invalid "?" marks a help request rather than an error. It is checked before the long options
    // so "--help" does not land in the unknown-option branch.
    if (IsHelpRequest(arg)) {
      o.Invalid = "?";
      return o;
    }
    if (arg.starts_with("--")) {
      // Long options: the settings that have no letter of their own.
      if (arg.starts_with("--charset=")) {
        auto set = mime::ParseBbsCharset(std::string_view(arg).substr(10));
        if (!set) {
          o.Invalid = arg;
          o.Problem = "unknown character set in " + arg + ": write cp437, utf-8 or latin-1";
          return o;
        }
        o.Text.set = *set;
      } else if (arg == "--raw-mail") {
        o.Text.raw = true;
      } else if (arg == "--verbose") {
        o.Verbose = true;
      } else if (arg == "--allow-plaintext-auth") {
        o.AllowPlaintextAuth = true;
      } else if (arg.starts_with("--pop3-auth=") || arg.starts_with("--smtp-auth=")) {
        // Both prefixes are 12 characters long, and the third character tells them apart.
        const bool pop3 = arg[2] == 'p';
        std::string_view value = std::string_view(arg).substr(12);
        bool known = true;
        if (pop3) {
          auto m = net::ParsePop3Auth(value);
          if (m) o.POP3Auth = *m;
          known = m.has_value();
        } else {
          auto m = net::ParseSmtpAuth(value);
          if (m) o.SMTPAuth = *m;
          known = m.has_value();
        }
        if (!known) {
          o.Invalid = arg;
          o.Problem = pop3 ? "unknown mechanism in " + arg + ": write user, xoauth2 or oauthbearer"
                           : "unknown mechanism in " + arg + ": write plain, login, xoauth2 or oauthbearer";
          return o;
        }
      } else if (arg.starts_with("--pop3-password-") || arg.starts_with("--smtp-password-")) {
        // --pop3-password-file=FILE, --smtp-password-command=CMD, ...
        const std::string_view proto = std::string_view(arg).substr(2, 4);
        const std::size_t eq = arg.find('=');
        const std::string_view kind = std::string_view(arg).substr(16, eq == std::string::npos ? eq : eq - 16);
        if (eq == std::string::npos || (kind != "file" && kind != "command")) {
          o.Invalid = arg;
          return o;
        }
        // A present but empty value gets its own message, naming the option without its '='.
        std::string value = arg.substr(eq + 1);
        if (value.empty()) {
          o.Invalid = arg;
          o.Problem = fmt::format("{} needs a {}", std::string_view(arg).substr(0, eq),
                                  kind == "file" ? "file name" : "command");
          return o;
        }
        actions::SecretSource src{kind == "file" ? actions::SecretFrom::kFile : actions::SecretFrom::kCommand,
                                  std::move(value)};
        if (!setSource(proto == "pop3" ? o.POP3Secret : o.SMTPSecret, std::move(src), proto, arg)) return o;
      } else if (arg.starts_with("--max-size=")) {
        // Collect's size limits.
        auto n = setting(std::string_view(arg).substr(11), INT32_MAX);
        if (!n) {
          o.Invalid = arg;
          o.Problem = fmt::format("--max-size takes a number of bytes from 1 to {}", INT32_MAX);
          return o;
        }
        o.MaxSize = *n;
      } else if (arg == "--delete-oversize") {
        o.DeleteOversize = true;
      } else if (arg == "--keep") {
        o.Keep = true;
      } else if (arg.starts_with("--pop3-fingerprint=") || arg.starts_with("--smtp-fingerprint=")) {
        // The one certificate a server may show (a self-signed one).
        std::string hex = net::ParseFingerprint(std::string_view(arg).substr(arg.find('=') + 1));
        if (hex.empty()) {
          o.Invalid = arg;
          o.Problem = arg.substr(0, arg.find('=')) + " takes SHA256: and the certificate's 64 hex digits";
          return o;
        }
        (arg[2] == 'p' ? o.POP3Fingerprint : o.SMTPFingerprint) = hex;
      } else if (arg.starts_with("--ca-file=") && arg.size() > 10) {
        o.CAFile = arg.substr(10);
      } else if (auto eq = arg.find('='); eq != std::string::npos &&
                 (arg.starts_with("--max-messages=") || arg.starts_with("--speed-limit=") ||
                  arg.starts_with("--speed-time="))) {
        // Bounds that a slow or hostile server cannot stretch; the limits
        // keep the window's byte count within 64 bits.
        std::string_view name = std::string_view(arg).substr(0, eq), value = std::string_view(arg).substr(eq + 1);
        // At the largest settings the window holds 1000000000 bytes a second × 86400 seconds =
        // 8.64e13 bytes. --max-messages has no such product and takes up to INT32_MAX.
        const std::int32_t max = name == "--speed-time" ? 86400 : name == "--speed-limit" ? 1000000000 : INT32_MAX;
        auto n = setting(value, max);
        if (!n) {
          o.Invalid = arg;
          o.Problem = fmt::format("{} takes a whole number from 1 to {}", name, max);
          return o;
        }
        (name == "--max-messages" ? o.MaxMessages : name == "--speed-limit" ? o.SpeedLimit : o.SpeedTime) = *n;
      } else {
        o.Invalid = arg;
        return o;
      }
      continue;
    }
    // A lone "-" or "/" names no option.
    if (arg.size() == 1) {
      o.Invalid = arg;
      return o;
    }
    // The letter must be a character of its own: an ASCII byte, not the
    // start of a multi-byte character.
    auto letter_byte = static_cast<unsigned char>(arg[1]);
    // Without this check, toupper below would be handed part of a multi-byte character.
    if (letter_byte >= 0x80) {
      o.Invalid = arg;
      return o;
    }
    // Letters match in either case. Flag letters ignore any text after them, so "-Rxyz" still sets
    // Get.
    char letter = static_cast<char>(std::toupper(letter_byte));
    std::string value = arg.substr(2);
    switch (letter) {
      case 'R': o.Get = true; break;
      case 'T': o.Toss = true; break;
      case 'S': o.Scan = true; break;
      case 'P': o.Send = true; break;
      case 'F': o.TrashBounces = true; break;
      case 'Y': o.ReplyTo = true; break;
      case 'V': o.Verbose = true; break;
      case 'O': o.InsecureTLS = true; break;
      case 'A': o.MsgArea = base::AtoiClamp(value); break;
      case 'C': o.ScanArea = base::AtoiClamp(value); break;
      // Underscores stand for blanks, so "-BSysop_Name" names "Sysop Name" without quoting.
      case 'B':
        for (char& c : value)
          if (c == '_') c = ' ';
        o.BounceName = value;
        break;
      case 'E': o.EmailHost = value; break;
      case 'D': o.Disclaimer = value; break;
      case 'H': o.POP3 = net::ParseServer(value, net::DefaultPOP3); break;
      case 'I': o.SMTP = net::ParseServer(value, net::DefaultSMTP); break;
      // A repeated -U or -W replaces the earlier value, last one wins, and the earlier text is
      // wiped first.
      case 'U':
      case 'W': {
        std::optional<std::string>& raw = rawUser[letter == 'U' ? 0 : 1];
        if (raw) platform::WipeSecret(*raw);
        raw = std::move(value);
        platform::WipeSecret(value);
        break;
      }
      default:
        o.Invalid = arg;
        return o;
    }
  }
  // A password in the environment is one more source.
  for (auto [var, slot, proto] : {std::tuple{kPOP3PasswordVar, &o.POP3Secret, "pop3"},
                                  std::tuple{kSMTPPasswordVar, &o.SMTPSecret, "smtp"}})
    if (o.Invalid.empty() && platform::GetEnv(var))
      if (!setSource(*slot, {actions::SecretFrom::kEnv, var}, proto, var)) {
        o.Invalid = var;
        return o;
      }
  // With a file, command or variable source, the whole value is the user name, so an '@' in it
  // stays. Otherwise it is split at the last '@'.
  for (int i = 0; i < 2; ++i) {
    if (!rawUser[i]) continue;
    const bool pop3 = i == 0;
    std::string& user = pop3 ? o.POP3User : o.SMTPUser;
    if ((pop3 ? o.POP3Secret : o.SMTPSecret).from != actions::SecretFrom::kArgs) {
      user = *rawUser[i];
      continue;
    }
    auto [name, pass] = splitUserPass(*rawUser[i]);
    user = name;
    // The options keep the one copy of the password.
    (pop3 ? o.POP3Pass : o.SMTPPass) = pass;
    // The options hold the copy just assigned, and this local one is wiped.
    platform::WipeSecret(pass);
  }
  // A password file or command without a user name would go unused (a
  // variable may be set for every job of the account, some that never log
  // in).
  for (auto [slot, user, proto, letter] : {std::tuple{&o.POP3Secret, &o.POP3User, "pop3", 'U'},
                                           std::tuple{&o.SMTPSecret, &o.SMTPUser, "smtp", 'W'}})
    if (o.Invalid.empty() && (slot->from == actions::SecretFrom::kFile || slot->from == actions::SecretFrom::kCommand) &&
        user->empty()) {
      o.Invalid = sourceName(*slot, proto);
      o.Problem = fmt::format("{} needs -{}<user>, the login it is the password of", o.Invalid, letter);
    }
  // The first value an action lacks is the one reported.
  auto needs = [&o](std::string marker, std::string problem) {
    if (!o.Invalid.empty()) return;
    o.Invalid = std::move(marker);
    o.Problem = std::move(problem);
  };
  if (o.Keep && o.DeleteOversize)
    needs("--delete-oversize", "--keep leaves every message on the server; it does not go with --delete-oversize");
  if (o.Get && o.MsgArea == 0) needs("AREA", "-R needs -A<area>, the message area that collected mail is tossed into");
  if (o.Get && o.POP3.Host.empty()) needs("POP3", "-R needs -H<host>[:port], the POP3 server");
  // The hint asks for "<user>@<password>" only when the password would come from -U itself.
  if (o.Get && o.POP3User.empty())
    needs("USER", o.POP3Secret.from == actions::SecretFrom::kArgs
                      ? "-R needs -U<user>@<password>, the login at the POP3 server"
                      : "-R needs -U<user>, the login at the POP3 server");
  if (o.Scan && o.ScanArea == 0) needs("SCAN", "-S needs -C<area>, the message area to scan");
  if (o.Send && o.SMTP.Host.empty()) needs("SMTP", "-P needs -I<host>[:port], the SMTP server");
  return o;
}

// Overwrites, in argv's own storage, everything after the last '@' of each -U/-W argument. That is
// the same split splitUserPass makes. Arguments whose login takes its password from elsewhere, and
// values with no '@', are left as they are.
void BlankPasswords(int argc, char** argv, const MailerOptions& o) {
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    if (!a || (a[0] != '-' && a[0] != '/')) continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a[1])));
    if (letter != 'U' && letter != 'W') continue;
    // With another password source the value is a user name only.
    if ((letter == 'U' ? o.POP3Secret : o.SMTPSecret).from != actions::SecretFrom::kArgs) continue;
    char* at = std::strrchr(a + 2, '@');
    if (at) std::memset(at + 1, 0, std::strlen(at + 1));
  }
}

// Fills the password of each login the run makes: POP3 for -R, SMTP for -P. It stops at the first
// failure and returns it. The copies taken from the environment are wiped on every exit.
Status ReadPasswords(MailerOptions& o) {
  // Taken from the environment whether used or not: no child inherits them.
  std::optional<std::string> fromEnv[2] = {platform::TakeEnvSecret(kPOP3PasswordVar),
                                           platform::TakeEnvSecret(kSMTPPasswordVar)};
  struct WipeEnv {
    std::optional<std::string>* v;
    ~WipeEnv() {
      for (int i = 0; i < 2; ++i)
        if (v[i]) platform::WipeSecret(*v[i]);
    }
  } wipeEnv{fromEnv};
  for (int i = 0; i < 2; ++i) {
    const bool pop3 = i == 0;
    const actions::SecretSource& src = pop3 ? o.POP3Secret : o.SMTPSecret;
    // Only the logins this run makes: a command is not run for nothing.
    if (!(pop3 ? o.Get : o.Send) || src.from == actions::SecretFrom::kArgs) continue;
    std::string& pass = pop3 ? o.POP3Pass : o.SMTPPass;
    // A placeholder only; every arm of the switch below either reassigns it or returns.
    Result<std::string> got = Fail("");
    switch (src.from) {
      case actions::SecretFrom::kFile: got = platform::ReadSecretFile(src.where); break;
      case actions::SecretFrom::kCommand: got = platform::SecretFromCommand(src.where); break;
      default:
        // The default arm is the environment source. A variable that was unset by now, or set
        // empty, is an error naming it.
        if (!fromEnv[i] || fromEnv[i]->empty()) return Fail(fmt::format("{} is empty", src.where));
        got = std::move(*fromEnv[i]);
        break;
    }
    if (!got) return Fail(got.error());
    // The old password is wiped before it is replaced, and the string left behind by the move is
    // wiped as well.
    platform::WipeSecret(pass);
    pass = std::move(*got);
    platform::WipeSecret(*got);
  }
  return Ok();
}

}  // namespace quorvin::cli
