/*
 * Writes the protocol trace: Sent, Read, SentBody, ReadBody and Note each hand one line to put,
 * which writes nothing when the tracer is off and otherwise prefixes the protocol name and a
 * direction mark, escapes control bytes and cuts long text. Sent first passes the command through
 * Shown to mask secrets. It also tracks the AUTH exchange in inAuth_, even when off, and the
 * exchange stays open until the caller calls EndAuth.
 */
#include "net/trace.h"

#include <fmt/format.h>

#include "platform/system.h"

namespace quorvin::net {

namespace {

// The longest part of a line put writes; longer text is cut here and followed by its full size.
constexpr std::size_t kShownBytes = 1000;

// True when the command line's verb is `verb` (commands are blind to
// case). Compared in place: a secret line is not copied.
bool isVerb(std::string_view line, std::string_view verb) {
  // The verb must be the whole line or be followed by a space, so "PASS" and "PASS x" match PASS
  // but "PASSWORD x" does not.
  if (line.size() < verb.size() || (line.size() > verb.size() && line[verb.size()] != ' ')) return false;
  for (std::size_t i = 0; i < verb.size(); i++)
    if ((line[i] & ~0x20) != verb[i]) return false;
  return true;
}

}  // namespace

// Rules in order: an open AUTH exchange masks the whole line, then PASS or AUTH keeps only its
// prefix, then `secret` masks what is left.
std::string Tracer::Shown(std::string_view line, bool inAuth, bool secret) {
  if (inAuth) return std::string(kTraceMask);
  // What follows the verb (PASS) or the verb and the mechanism (AUTH) is
  // the secret.
  std::size_t keep = std::string_view::npos;
  // keep is the length of the prefix shown in clear; PASS keeps its 4 letters.
  if (isVerb(line, "PASS")) keep = 4;
  if (isVerb(line, "AUTH")) {
    // "AUTH PLAIN abc": mech is 5, end is 10, keep is 10, shown "AUTH PLAIN ********". "AUTH
    // LOGIN" has no space after the mechanism, so keep is its whole length and it is shown as is.
    std::size_t mech = line.find_first_not_of(' ', 4);
    std::size_t end = mech == std::string_view::npos ? mech : line.find(' ', mech);
    keep = end == std::string_view::npos ? line.size() : end;
  }
  // Neither PASS nor AUTH: the line is masked whole only when the caller marked it secret.
  if (keep == std::string_view::npos) return std::string(secret ? kTraceMask : line);
  // Nothing follows the kept prefix ("PASS" alone): there is no secret to mask.
  if (keep >= line.size()) return std::string(line);
  return std::string(line.substr(0, keep)) + " " + std::string(kTraceMask);
}

void Tracer::Sent(std::string_view line, bool secret) {
  // The verb is tested before inAuth_ changes, so the AUTH line itself is shown under the AUTH
  // rule and only the lines after it are masked whole.
  const bool auth = isVerb(line, "AUTH");
  if (on_) put('>', Shown(line, inAuth_, secret));
  if (auth) inAuth_ = true;
}

void Tracer::Read(std::string_view line) { put('<', line); }

void Tracer::SentBody(std::uint64_t lines, std::uint64_t octets) {
  put('>', fmt::format("[{} lines, {} octets]", lines, octets));
}

void Tracer::ReadBody(std::uint64_t lines, std::uint64_t octets) {
  put('<', fmt::format("[{} lines, {} octets]", lines, octets));
}

void Tracer::Note(std::string_view text) { put('*', text); }

// Each line has the form "proto dir text", e.g. "pop3 > USER bob", and is handed to platform::Err
// in a single call.
void Tracer::put(char dir, std::string_view text) {
  if (!on_) return;
  std::string out = proto_;
  out += ' ';
  out += dir;
  out += ' ';
  std::size_t shown = std::min(text.size(), kShownBytes);
  for (unsigned char ch : text.substr(0, shown)) {
    // Tab stays as it is; other bytes below 0x20 and DEL become \xNN (ESC shows as \x1b), so a
    // reply cannot move the terminal's cursor.
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
      out += fmt::format("\\x{:02x}", ch);
    else
      out += static_cast<char>(ch);
  }
  // For 1500 bytes, 1000 are shown, then " ... (1500 bytes)".
  if (shown < text.size()) out += fmt::format(" ... ({} bytes)", text.size());
  out += '\n';
  platform::Err(out);
}

}  // namespace quorvin::net
