/*
 * Tests the command-line layer at three depths: pure parsing (ParseServer, ParseMailerArgs,
 * BlankPasswords), functions that touch the process (ReadPasswords on the environment, ReportError
 * on captured output, Main on dumpability), and the built binary run in a fixture BBS with its
 * standard output, standard error, exit code, activity log and lock file checked. The binary tests
 * compare output byte for byte against kBanner, ActiveOptions, kRefer and MailerHelp, so any
 * wording change there must be matched here. Exit codes follow one scheme throughout: 0 for
 * success, help and version; 250 for a refused login; 255 for everything else.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/args.h"
#include "cli/run.h"
#include "net/server.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/bbs_fixture.h"
#include "support/run_binary.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::cli {
namespace {

using net::ParseServer;
using net::ServerSpec;
using net::TLSImplicit;
using net::TLSOff;
using net::TLSStart;
using testing::BbsFixture;
using testing::PeerSession;
using testing::RunProgram;
using testing::ScriptedPeer;

// Printed first on standard output in every binary run below, including the run that finds no
// configuration.
const std::string kBanner =
    "\nQUORVIN; Tarvik POP3-mail retrieval utility, Version 0.11.b1-kx\n"
    "         Internet mail gateway for JAM message bases.\n"
    "         Kx/Win32 port (POP3S/SMTPS).\n\n";

// The " * Active options:" block of a run that neither scans nor collects.
std::string ActiveOptions(bool post, bool toss) {
  // Only the post and toss lines vary. For example, ActiveOptions(true, false) yields "Posting
  // articles" and "Not tossing messages", followed by a blank line.
  return std::string(" * Active options:\n   - Not scanning messagebase\n") +
         (post ? "   - Posting articles to mail server\n" : "   - Not posting articles to mail server\n") +
         "   - Not collecting messages\n" +
         (toss ? "   - Tossing messages into messagebase\n" : "   - Not tossing messages\n") + "\n";
}
// Closes the help output. On a usage error, the line naming the missing option comes just before
// it.
const std::string kRefer = " * Please refer to the documentation for a more complete command summary\n\n";

// Rows show how a port is derived. A bare host keeps def. A number replaces def, but 0 or
// non-digits keep def. "12ab" keeps its leading 12. Ports 995 and 465 imply implicit TLS and 587
// implies STARTTLS. The s/t suffix (any case) picks the mode. With no number, s gives 995 when def
// is 110 and 465 otherwise, and t always gives 587.
TEST(ParseServer, Table) {
  // def is the default port passed to ParseServer. want is the expected host, port and TLS mode.
  struct Case {
    const char* spec;
    int def;
    ServerSpec want;
  } cases[] = {
      {"host", 110, {"host", 110, TLSOff}},
      {"host:995", 110, {"host", 995, TLSImplicit}},
      {"host:s", 110, {"host", 995, TLSImplicit}},
      {"host:2995s", 110, {"host", 2995, TLSImplicit}},
      {"host:xyz", 110, {"host", 110, TLSOff}},
      {"host:0", 110, {"host", 110, TLSOff}},
      {"host:t", 110, {"host", 587, TLSStart}},
      {"host:s", 25, {"host", 465, TLSImplicit}},
      {"host:t", 25, {"host", 587, TLSStart}},
      {"host:587", 25, {"host", 587, TLSStart}},
      {"host:465", 25, {"host", 465, TLSImplicit}},
      {"host:2525T", 25, {"host", 2525, TLSStart}},
      {"host", 995, {"host", 995, TLSImplicit}},
      {"host:12ab", 25, {"host", 12, TLSOff}},
      {"  host :  26  ", 25, {"host ", 26, TLSOff}},
      {"   ", 25, {"", 25, TLSOff}},
      {"", 465, {"", 465, TLSOff}},
      // IPv6 literals: bracketed, with or without port and suffix; bare
      // (no port then); brackets never closed are taken as written.
      {"[::1]:110t", 110, {"::1", 110, TLSStart}},
      {"[2001:db8::1]:587t", 25, {"2001:db8::1", 587, TLSStart}},
      {"[::1]", 110, {"::1", 110, TLSOff}},
      {"[::1]:s", 110, {"::1", 995, TLSImplicit}},
      {"[::1]:", 25, {"::1", 25, TLSOff}},
      {"[::1]t", 25, {"::1", 587, TLSStart}},
      {"[fe80::1%lo]:2525", 25, {"fe80::1%lo", 2525, TLSOff}},
      {"::1", 110, {"::1", 110, TLSOff}},
      {"2001:db8::1", 995, {"2001:db8::1", 995, TLSImplicit}},
      {"[::1:25", 25, {"[::1:25", 25, TLSOff}},
  };
  // Streams spec and def so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(ParseServer(c.spec, c.def), c.want) << c.spec << " / " << c.def;
  // Addr writes host:port and brackets a host that contains ':'. It carries no TLS mode.
  EXPECT_EQ((ServerSpec{"mail.example.org", 25, TLSOff}).Addr(), "mail.example.org:25");
  EXPECT_EQ((ServerSpec{"::1", 25, TLSOff}).Addr(), "[::1]:25");
  // Round trip: "[::1]:2525t" parses to {::1, 2525, TLSStart}. Addr drops the mode and gives
  // "[::1]:2525". Reparsing that with def 25 yields the same Addr.
  EXPECT_EQ(ParseServer(ParseServer("[::1]:2525t", 25).Addr(), 25).Addr(), "[::1]:2525");
}

// Invalid holds the offending argument as written, or a marker. "?" means help was asked for, and
// it wins over later bad arguments (-Zbad). AREA, POP3, USER, SMTP and SCAN name the first missing
// requirement, checked in that order for -R. Numeric options have ranges: max-messages
// 1..2147483647, speed-time up to 86400, speed-limit up to 1000000000.
TEST(ParseMailerArgs, OptionsAndMarkers) {
  struct Case {
    std::vector<std::string> args;
    std::string invalid;
  } cases[] = {
      {{}, ""},
      {{"-?", "-Zbad"}, "?"},
      {{"/?"}, "?"},
      {{"-"}, "-"},
      {{"/"}, "/"},
      {{"-X"}, "-X"},
      {{"word"}, "word"},
      {{"-R"}, "AREA"},
      {{"-R", "-Hpop"}, "AREA"},
      {{"-R", "-A3"}, "POP3"},
      {{"-R", "-A3", "-Hpop"}, "USER"},
      {{"-R", "-A3", "-Hpop", "-Ubob"}, ""},
      {{"-h"}, "?"},
      {{"-T", "--help"}, "?"},
      {{"-P"}, "SMTP"},
      {{"-S"}, "SCAN"},
      {{"-S", "-C0"}, "SCAN"},
      {{"-S", "-Cabc"}, "SCAN"},
      {{"-S", "-C3"}, ""},
      {{"-\xC3\xA9"}, "-\xC3\xA9"},
      {{"", "-t"}, ""},
      {{"-T", "--charset=ebcdic"}, "--charset=ebcdic"},
      {{"-T", "--charset"}, "--charset"},
      {{"-T", "--raw"}, "--raw"},
      {{"-T", "--charset=UTF-8", "--raw-mail"}, ""},
      {{"-T", "--max-messages=0"}, "--max-messages=0"},
      {{"-T", "--max-messages=-3"}, "--max-messages=-3"},
      {{"-T", "--max-messages=1x"}, "--max-messages=1x"},
      {{"-T", "--max-messages="}, "--max-messages="},
      {{"-T", "--max-messages=2147483648"}, "--max-messages=2147483648"},
      {{"-T", "--speed-time=86401"}, "--speed-time=86401"},
      {{"-T", "--speed-limit=1000000001"}, "--speed-limit=1000000001"},
      {{"-T", "--max-messages=2147483647", "--speed-time=86400", "--speed-limit=1000000000"}, ""},
      {{"-T", "--allow-plaintext-auth=yes"}, "--allow-plaintext-auth=yes"},
      {{"-T", "--smtp-fingerprint=SHA256:abc"}, "--smtp-fingerprint=SHA256:abc"},
      {{"-T", "--pop3-fingerprint=" + std::string(64, 'F'), "--ca-file=ca.pem"}, ""},
  };
  // Joins the arguments with blanks so that a failing case prints its whole command line.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseMailerArgs(c.args).Invalid, c.invalid) << joined;
  }

  // Switch letters are accepted in either case and with '/'. "-A 12 " still gives area 12, and
  // -C-4 gives -4. In -BPost_Master, '_' becomes a blank. -Ua@b@secret splits at the last '@'.
  // -Wsubmit has no '@', so the SMTP password stays empty.
  auto o = ParseMailerArgs({"-r", "-Txyz", "/s", "-p", "-F", "-y", "-o", "-A 12 ", "-C-4", "-BPost_Master",
                            "-Eexample.org", "-Ddisc.txt", "-Hpop.example.org:s", "-Ismtp:t",
                            "-Ua@b@secret", "-Wsubmit"});
  EXPECT_EQ(o.Invalid, "");
  EXPECT_TRUE(o.Get && o.Toss && o.Scan && o.Send && o.TrashBounces && o.ReplyTo && o.InsecureTLS);
  EXPECT_EQ(o.MsgArea, 12);
  EXPECT_EQ(o.ScanArea, -4);
  EXPECT_EQ(o.BounceName, "Post Master");
  EXPECT_EQ(o.EmailHost, "example.org");
  EXPECT_EQ(o.Disclaimer, "disc.txt");
  EXPECT_EQ(o.POP3, (ServerSpec{"pop.example.org", 995, TLSImplicit}));
  EXPECT_EQ(o.SMTP, (ServerSpec{"smtp", 587, TLSStart}));
  EXPECT_EQ(o.POP3User, "a@b");
  EXPECT_EQ(o.POP3Pass, "secret");
  EXPECT_EQ(o.SMTPUser, "submit");
  EXPECT_EQ(o.SMTPPass, "");
  // The default text mode: converted rather than raw, in code page 437.
  EXPECT_EQ(o.Text, mime::MailText{});  // readable, code page 437
  EXPECT_EQ(ParseMailerArgs({"-T", "--charset=latin-1"}).Text, (mime::MailText{.set = mime::BbsCharset::Latin1}));
  EXPECT_EQ(ParseMailerArgs({"-T", "--raw-mail", "--charset=utf8"}).Text,
            (mime::MailText{.raw = true, .set = mime::BbsCharset::UTF8}));
  // Defaults when no bound is given: limit 1000 per 60 seconds and the library's
  // DefaultMaxMessages. Plaintext auth stays off unless its flag is given.
  EXPECT_EQ(o.MaxMessages, actions::DefaultMaxMessages);
  EXPECT_EQ(o.SpeedLimit, 1000);
  EXPECT_EQ(o.SpeedTime, 60);
  EXPECT_FALSE(o.AllowPlaintextAuth);
  EXPECT_TRUE(ParseMailerArgs({"-R", "-Hpop", "-A1", "--allow-plaintext-auth"}).AllowPlaintextAuth);
  auto bounds = ParseMailerArgs({"-T", "--max-messages=25", "--speed-limit=10", "--speed-time=2"});
  EXPECT_EQ(bounds.Invalid, "");
  EXPECT_EQ(bounds.MaxMessages, 25);
  EXPECT_EQ(bounds.SpeedLimit, 10);
  EXPECT_EQ(bounds.SpeedTime, 2);
  // A scan area beyond int range clamps to 2147483647 instead of being rejected.
  EXPECT_EQ(ParseMailerArgs({"-C99999999999", "-S"}).ScanArea, 2147483647);
  EXPECT_EQ(ParseMailerArgs({"-C1", "-C2", "-S"}).ScanArea, 2);  // the later one wins
}

// Collect's size limits and keep mode.
TEST(ParseMailerArgs, CollectSizeLimitsAndKeep) {
  // --max-size takes only plain decimal bytes from 1 to 2147483647, with no suffix or sign.
  // --delete-oversize takes no value. In each case Invalid echoes the whole argument.
  for (const char* bad : {"--max-size=0", "--max-size=", "--max-size=5M", "--max-size=-1", "--max-size=2147483648",
                          "--delete-oversize=yes"}) {
    auto o = ParseMailerArgs({"-T", bad});
    EXPECT_EQ(o.Invalid, bad);
  }
  // Problem carries the one-line explanation printed to the user. Invalid only names the argument.
  EXPECT_EQ(ParseMailerArgs({"-T", "--max-size=0"}).Problem, "--max-size takes a number of bytes from 1 to 2147483647");
  auto o = ParseMailerArgs({"-T"});
  // The default is 5242880 bytes, which is 5 × 1048576.
  EXPECT_EQ(o.MaxSize, 5242880);
  EXPECT_FALSE(o.DeleteOversize);
  o = ParseMailerArgs({"-T", "--max-size=2147483647", "--delete-oversize"});
  EXPECT_EQ(o.Invalid, "");
  EXPECT_EQ(o.MaxSize, 2147483647);
  EXPECT_TRUE(o.DeleteOversize);
  EXPECT_FALSE(o.Keep);
  EXPECT_TRUE(ParseMailerArgs({"-T", "--keep"}).Keep);
  // Keep mode deletes nothing, not even what is too large.
  o = ParseMailerArgs({"-T", "--keep", "--delete-oversize"});
  // The conflict is reported against the later flag, --delete-oversize, even though --keep is the
  // one that forbids it.
  EXPECT_EQ(o.Invalid, "--delete-oversize");
  EXPECT_EQ(o.Problem, "--keep leaves every message on the server; it does not go with --delete-oversize");
}

// With default options (no outside password source), -U and -W values are user@password.
// Everything after their last '@' is overwritten in place. -H values with an '@' are left alone,
// and a value without '@' is left unchanged.
TEST(BlankPasswords, OverwritesOnlyThePasswords) {
  char a0[] = "quorvin", a1[] = "-Uuser@host@s3cret", a2[] = "/wsmtpuser@pw", a3[] = "-Hpop@x", a4[] = "-Unopass";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  BlankPasswords(5, argv, MailerOptions{});
  EXPECT_STREQ(argv[1], "-Uuser@host@");
  // a1 has 18 characters plus its terminator. The 6 password bytes become NULs, so the array keeps
  // its size and only the visible string shrinks.
  EXPECT_EQ(std::memcmp(a1, "-Uuser@host@\0\0\0\0\0\0", sizeof a1), 0);
  EXPECT_STREQ(argv[2], "/wsmtpuser@");
  EXPECT_STREQ(argv[3], "-Hpop@x");
  EXPECT_STREQ(argv[4], "-Unopass");
}

// With a password from a file, a command or the environment, -U and -W are
// user names, '@' and all; two sources for one login, or a source without
// a user name, are usage errors that say so.
TEST(ParseMailerArgs, PasswordSources) {
  // Both variables are cleared so that the environment does not count as a password source in the
  // first cases.
  testing::EnvVars vars;
  vars.Unset(kPOP3PasswordVar);
  vars.Unset(kSMTPPasswordVar);
  using actions::SecretFrom;
  // With a file or command source, -U and -W are taken whole, and no password is split off.
  auto o = ParseMailerArgs({"-R", "-A1", "-Hpop", "-Ubob@example.org", "--pop3-password-file=/etc/q/pw", "-P",
                            "-Ismtp", "-Wsender@example.org@x", "--smtp-password-command=pass show mail"});
  EXPECT_EQ(o.Invalid, "") << o.Problem;
  EXPECT_EQ(o.POP3User, "bob@example.org");
  EXPECT_EQ(o.POP3Pass, "");
  EXPECT_EQ(o.POP3Secret, (actions::SecretSource{SecretFrom::kFile, "/etc/q/pw"}));
  EXPECT_EQ(o.SMTPUser, "sender@example.org@x");
  EXPECT_EQ(o.SMTPSecret, (actions::SecretSource{SecretFrom::kCommand, "pass show mail"}));

  // Without a source, -U still splits at its last '@'.
  auto plain = ParseMailerArgs({"-R", "-A1", "-Hpop", "-Ubob@example.org@pw@rd"});
  EXPECT_EQ(plain.POP3User, "bob@example.org@pw");
  EXPECT_EQ(plain.POP3Pass, "rd");

  // Each row must be invalid with exactly this Problem. The misspelled option in the last row is
  // invalid but has an empty Problem, like other unknown options.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-R", "-A1", "-Hp", "-Ubob", "--pop3-password-file=a", "--pop3-password-command=b"},
       "two passwords for POP3: --pop3-password-file and --pop3-password-command; give one"},
      {{"-P", "-Is", "-Wbob", "--smtp-password-file="}, "--smtp-password-file needs a file name"},
      {{"-P", "-Is", "--smtp-password-file=f"}, "--smtp-password-file needs -W<user>, the login it is the password of"},
      {{"-R", "-A1", "-Hp", "--pop3-password-file=f"}, "--pop3-password-file needs -U<user>, the login it is the password of"},
      {{"-T", "--pop3-password-fil=f"}, ""},
  };
  for (const auto& c : cases) {
    auto bad = ParseMailerArgs(c.args);
    EXPECT_NE(bad.Invalid, "") << c.args.back();
    EXPECT_EQ(bad.Problem, c.problem) << c.args.back();
  }

  // A set variable is a source of its own, recorded as kEnv with the variable's name. Combined
  // with a file source, it is reported as two passwords and the variable is named.
  vars.Set(kSMTPPasswordVar, "from-env");
  auto env = ParseMailerArgs({"-P", "-Is", "-Wme@example.org"});
  EXPECT_EQ(env.Invalid, "") << env.Problem;
  EXPECT_EQ(env.SMTPUser, "me@example.org");
  EXPECT_EQ(env.SMTPSecret, (actions::SecretSource{SecretFrom::kEnv, kSMTPPasswordVar}));
  auto both = ParseMailerArgs({"-P", "-Is", "-Wme", "--smtp-password-file=f"});
  EXPECT_EQ(both.Problem, "two passwords for SMTP: --smtp-password-file and QUORVIN_SMTP_PASSWORD; give one");
}

// The sources are read for the logins the run makes, and both variables
// leave the environment whether used or not.
TEST(ReadPasswords, FromEachSource) {
  // The file is made 0600 because a group- or world-accessible password file is refused. The
  // trailing line feed is dropped, but '@' and the inner blank are kept.
  testing::TempDir dir;
  const std::string file = dir.Write("pw", "p@ss word\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  testing::EnvVars vars;
  vars.Set(kPOP3PasswordVar, "unused");
  vars.Set(kSMTPPasswordVar, "env@secret");
  // No -R here, so the POP3 variable is not used. ReadPasswords still removes both variables.
  auto o = ParseMailerArgs({"-P", "-Is", "-Wme@example.org", "-T"});
  ASSERT_EQ(o.Invalid, "") << o.Problem;
  ASSERT_TRUE(ReadPasswords(o));
  EXPECT_EQ(o.SMTPPass, "env@secret");
  EXPECT_EQ(o.POP3Pass, "");
  EXPECT_EQ(std::getenv(kPOP3PasswordVar), nullptr);
  EXPECT_EQ(std::getenv(kSMTPPasswordVar), nullptr);

  // The command's output is echo's line. As with the file, the line feed is dropped and '@' is
  // kept.
  auto f = ParseMailerArgs({"-R", "-A1", "-Hp", "-Ubob", "--pop3-password-file=" + file, "-P", "-Is", "-Wme",
                            "--smtp-password-command=echo c0mm@nd"});
  ASSERT_EQ(f.Invalid, "") << f.Problem;
  ASSERT_TRUE(ReadPasswords(f));
  EXPECT_EQ(f.POP3Pass, "p@ss word");
  EXPECT_EQ(f.SMTPPass, "c0mm@nd");

  // Not collecting: the command is not run (it would fail).
  auto unused = ParseMailerArgs({"-T", "-Ubob", "--pop3-password-command=exit 1"});
  ASSERT_EQ(unused.Invalid, "") << unused.Problem;
  EXPECT_TRUE(ReadPasswords(unused));

  // A variable that is set but empty is an error. The message names the variable.
  vars.Set(kSMTPPasswordVar, "");
  auto empty = ParseMailerArgs({"-P", "-Is", "-Wme"});
  auto s = ReadPasswords(empty);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "QUORVIN_SMTP_PASSWORD is empty");
}

// 250 comes from the error's kind alone: a refused login says so whatever
// its text, and a text that mentions USER, PASS or auth does not make a
// broken connection a refused login.
TEST(ReportError, KindPicksExitCode) {
  using K = ErrorKind;
  struct Case {
    const char* text;
    ErrorKind kind;
    int code;
  } cases[] = {{"AUTH LOGIN: 535 5.7.8 Error", K::kLoginRefused, 250},
               {"smtp: Authentication failed", K::kLoginRefused, 250},
               {"USER: -ERR no", K::kLoginRefused, 250},
               {"PASS: -ERR bad", K::kLoginRefused, 250},
               {"-ERR go away", K::kLoginRefused, 250},
               {"user unknown", K::kNone, 255},
               {"pass failed", K::kNone, 255},
               {"USER: EOF", K::kConnection, 255},
               {"PASS: read: i/o timeout", K::kTimeout, 255},
               {"AUTH: SMTP connection closed after an error: EOF", K::kConnection, 255},
               {"open AUTH.TXT: No such file or directory", K::kFile, 255}};
  for (const auto& c : cases) {
    // A fresh capture for each case, so that env.err holds only this report.
    testing::TestEnv env;
    env.Capture();
    int code = ReportError(Error(c.text, c.kind));
    EXPECT_EQ(code, c.code) << c.text;
    std::string want = c.code == 250 ? " * Fatal error occured!\n *  " + std::string(c.text) + "\n"
                                     : "\n * Fatal error occured!\n * " + std::string(c.text) + "\n";
    EXPECT_EQ(env.err, want);
    EXPECT_EQ(env.out, "");
  }
}

// The process holds passwords from its start: it makes itself undumpable
// (no core file, no other process of its user attaches) before anything
// else, whatever happens next (here: no configuration found).
TEST(Main, ProcessMemoryIsProtected) {
  // Precondition: the test process is dumpable, so a 0 in the child can only come from Main.
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  // Main runs in a forked child because the dumpable flag belongs to the process, and the test
  // runner must keep its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::TestEnv env;
    env.Capture();
    char name[] = "quorvin";
    char* argv[] = {name, nullptr};
    Main(1, argv, env);
    ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real binary, run in a fixture BBS as the sysop's scheduler would.
class Binary : public ::testing::Test {
 protected:
  // A configuration with one area, 1, for the runs to find.
  void SetUp() override {
    bbs.config.LogFileName = "";
    bbs.AddArea(1, "email");
    bbs.WriteAll();
  }
  // TARVIK and RA are set empty and the run starts in the fixture directory, so the configuration
  // is found there. TZ is fixed to UTC.
  testing::RunResult Run(std::vector<std::string> args) {
    return RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                      {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}});
  }
  // Empty when the run wrote no activity log at all.
  std::string Log() { return platform::Exists(bbs.dir.Sub("tarvik0.log")) ? bbs.dir.Read("tarvik0.log") : ""; }
  // The banner's line that names the configuration in use.
  std::string Cfg() const {
    // The banner line that follows kBanner once a configuration has been found.
    return " * Configuration " + bbs.dir.Sub("CONFIG.RA") + ", system directory " + bbs.SysDir() + "\n\n";
  }
  BbsFixture bbs;
};

// Help and version need no configuration and end with 0; a command line
// that cannot run says on standard error, in one line, what is wrong, and
// the log gets it as a `!` line.
TEST_F(Binary, UsageTexts) {
  // A blank line is printed between the help text and kRefer.
  const std::string help = MailerHelp() + "\n";
  const std::string cfg = " * Configuration " + bbs.dir.Sub("CONFIG.RA") + ", system directory " + bbs.SysDir() + "\n\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 255, kBanner + help + kRefer, " * No action given: -R, -T, -S or -P (quorvin --help lists the options)\n"},
      {{"-?", "-Q"}, 0, kBanner + help + kRefer, ""},
      {{"-T", "--help"}, 0, kBanner + help + kRefer, ""},
      {{"-h"}, 0, kBanner + help + kRefer, ""},
      {{"--version"}, 0, "quorvin 0.11.b1-kx\n", ""},
      {{"-"}, 255, kBanner + cfg + help + kRefer, " * Invalid option : -\n"},
      {{"-X"}, 255, kBanner + cfg + help + kRefer, " * Invalid option : -X\n"},
      {{"mail"}, 255, kBanner + cfg + help + kRefer, " * Invalid option : mail\n"},
      {{"-S", "-C", "1"}, 255, kBanner + cfg + help + kRefer, " * no blank after -C: write -C1\n"},
      {{"-R", "-U", "bob@secret"}, 255, kBanner + cfg + help + kRefer,
       " * no blank after -U: write -Uuser@password\n"},
      {{"-T", "--charset=cp473"}, 255, kBanner + cfg + help + kRefer,
       " * unknown character set in --charset=cp473: write cp437, utf-8 or latin-1\n"},
      {{"-R", "-A2"}, 255, kBanner + cfg + help + " * You need to specify a server for this action!\n" + kRefer,
       " * -R needs -H<host>[:port], the POP3 server\n"},
      {{"-R", "-Hpop"}, 255,
       kBanner + cfg + help + " * You need to specify an areanumber when retrieving messages!\n" + kRefer,
       " * -R needs -A<area>, the message area that collected mail is tossed into\n"},
      {{"-R", "-Hpop", "-A1"}, 255, kBanner + cfg + help + kRefer,
       " * -R needs -U<user>@<password>, the login at the POP3 server\n"},
      {{"-S", "-Cx"}, 255,
       kBanner + cfg + help + " * You need to specify an areanumber when scanning for messages!\n" + kRefer,
       " * -S needs -C<area>, the message area to scan\n"},
      {{"-P"}, 255, kBanner + cfg + help + " * You need to specify a server for this action!\n" + kRefer,
       " * -P needs -I<host>[:port], the SMTP server\n"},
  };
  // Counts the runs expected to leave exactly one log line. The run with no arguments exits 255
  // but is not counted, so it must leave no log line.
  int errors = 0;
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    if (c.code == 255 && !c.args.empty()) {
      ++errors;
      // The log has the problem, in the same words.
      EXPECT_NE(Log().find("  !  Usage error: " + (c.err.starts_with(" * Invalid option : ")
                                                       ? "invalid option " + c.err.substr(20, c.err.size() - 21)
                                                       : c.err.substr(3, c.err.size() - 4)) +
                           "\r\n"),
                std::string::npos)
          << Log();
    }
  }
  // Nothing else: help and version leave no trace, usage errors one line each.
  std::size_t lines = 0;
  // Counts line feeds in the log. It must equal errors, so help and version runs add nothing.
  for (std::size_t at = Log().find('\n'); at != std::string::npos; at = Log().find('\n', at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(errors));
  // The help text opens with this 27-character header.
  EXPECT_EQ(help.substr(0, 27), " * Command-line parameters:");
}

TEST_F(Binary, PostWithoutQueueIsSkippedAndDone) {
  // An empty outbound queue lets -P finish without connecting anywhere. The lock file is gone
  // afterwards.
  auto r = Run({"-P", "-Ismtp.example.org", "-Wuser@secretpw"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kBanner + Cfg() + ActiveOptions(true, false) + " * Done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
  std::string log = Log();
  // Separator, then the start line; each "MM-DD-YYYY HH:MM:SS" + kind + CR LF.
  ASSERT_EQ(log.size(), 19u + 7u + 19u + 47u);
  EXPECT_EQ(log.substr(19, 7), "     \r\n");
  EXPECT_EQ(log.substr(45), "  >  Quorvin; POP3/SMTP mail utility fired up\r\n");
  EXPECT_EQ(log.find("secretpw"), std::string::npos);
  EXPECT_EQ(r.out.find("secretpw"), std::string::npos);
}

TEST_F(Binary, SecondRunWhileLockExists) {
  // A lock left by another run. This run must abort with 255 after printing its options, and must
  // not remove the lock.
  bbs.dir.Write("runmail.lck", "quorvin\n");
  auto r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, kBanner + Cfg() + ActiveOptions(false, true));
  EXPECT_EQ(r.err, " ! Quorvin is already running (runmail.lck exists), aborting.\n"
                   "\n * Fatal error occured!\n"
                   " * Quorvin is already running (runmail.lck exists), aborting\n");
  EXPECT_TRUE(platform::Exists(bbs.dir.Sub("runmail.lck")));
  std::string log = Log();
  EXPECT_NE(log.find("  !  Quorvin is already running (runmail.lck exists), aborting.\r\n"), std::string::npos);
}

TEST_F(Binary, FailingActionReleasesTheLock) {
  // An inbound queue that cannot be read fails the toss.
  bbs.dir.Write("email_in.tvk/x", "");
  auto r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find(" * Fatal error occured!\n * read "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("email_in.tvk: Is a directory\n"), std::string::npos) << r.err;
  EXPECT_NE(Log().find("  !  Run failed (exit 255): read "), std::string::npos) << Log();
  // The lock taken by the run is removed even though the action failed.
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
}

// Only a server's negative answer to USER or PASS is a refused login (exit
// 250); a connection that breaks after either is a failed run (255), and
// the activity log says which it was.
TEST_F(Binary, LogOnRefusedOrConnectionLost) {
  // The scripted server answers +OK to everything except CAPA (refused) and PASS (refused). When
  // hangUpAfter names a command, the server closes the connection on receiving it, without
  // replying.
  struct Case {
    const char* what;
    const char* hangUpAfter;  // the command after which the server closes, or null
    int code;
    std::string connecting, console, log;
  } cases[] = {
      {"PASS refused", nullptr, 250, ", success!\n",
       " * Fatal error occured!\n *  login refused by 127.0.0.1: PASS: -ERR [AUTH] Authentication failed.\n",
       "  !  POP3 server (127.0.0.1), refused authentication, aborting.\r\n"},
      {"closed after USER", "USER", 255, ", failed.\n", "\n * Fatal error occured!\n * USER: EOF\n",
       "  !  POP3 server (127.0.0.1), log-on failed (USER: EOF), aborting.\r\n"},
      {"closed after PASS", "PASS", 255, ", failed.\n", "\n * Fatal error occured!\n * PASS: EOF\n",
       "  !  POP3 server (127.0.0.1), log-on failed (PASS: EOF), aborting.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is emptied for each case so that a line left by an earlier case cannot satisfy the
    // search.
    bbs.dir.Write("tarvik0.log", "");
    ScriptedPeer peer([&c](PeerSession& s) {
      s.Send("+OK ready\r\n");
      while (auto line = s.ReadLine()) {
        std::string cmd = line->substr(0, 4);
        // Returning ends the session without a reply, so the client reads EOF after that command.
        if (c.hangUpAfter && cmd == c.hangUpAfter) return;
        if (cmd == "CAPA") s.Send("-ERR no capabilities\r\n");
        else if (cmd == "PASS") s.Send("-ERR [AUTH] Authentication failed.\r\n");
        else if (cmd == "QUIT") {
          s.Send("+OK bye\r\n");
          return;
        } else s.Send("+OK\r\n");
      }
    });
    // The connection has no TLS suffix and no TLS port, so the run is given --allow-plaintext-auth
    // to let USER and PASS be sent.
    auto r = Run({"-R", "-H127.0.0.1:" + std::to_string(peer.port()), "-Ujdoe@pw", "-A1", "--allow-plaintext-auth"});
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    // "success!" means the connection and greeting worked before the refusal. "failed." marks the
    // broken log-on.
    EXPECT_NE(r.out.find(" * Connecting to 127.0.0.1:" + std::to_string(peer.port()) + c.connecting),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(c.console), std::string::npos) << r.err;
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    // Both a refused login and a broken one release the lock.
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
  }
}

TEST_F(Binary, MissingConfiguration) {
  // An empty directory with both variables empty: after the banner, the run fails and names every
  // place it searched.
  testing::TempDir empty;
  auto r = RunProgram(testing::QuorvinBinary(), {"-T"}, empty.path(), {{"TARVIK", ""}, {"RA", ""}});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "\n * Fatal error occured!\n * CONFIG.RA not found (cwd, TARVIK, RA, exe dir)\n");
}

TEST_F(Binary, ConfigurationFoundThroughEnvironmentAndDriveMap) {
  testing::TempDir elsewhere;
  // TARVIK names a drive path, and QUORVIN_DRIVE_D maps drive D to the fixture directory. The run
  // starts elsewhere and still finds the configuration. -P with no queue then ends with Done.
  auto r = RunProgram(testing::QuorvinBinary(), {"-P", "-Ihost"}, elsewhere.path(),
                      {{"TARVIK", "D:\\"}, {"RA", ""}, {"QUORVIN_DRIVE_D", bbs.dir.path()}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" * Done\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::cli
