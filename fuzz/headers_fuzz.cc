// The header helpers, media type parser and message header reader on
// arbitrary text: no crash, and what they promise about line ends holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/media_type.h"
#include "mime/message.h"
#include "mime/message_id.h"
#include "base/unicode_lower.h"
#include "base/text.h"
#include "mime/rfc822.h"

using namespace quorvin::mime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line (up to a NUL) is a field name; the rest the message.
  std::size_t cut = in.find('\0');
  std::string_view field = cut == std::string_view::npos ? std::string_view("To:") : in.substr(0, std::min<std::size_t>(cut, 40));
  std::string_view body = cut == std::string_view::npos ? in : in.substr(cut + 1);

  for (const auto& l : msgLines(body))
    if (l.find_first_of("\r\n") != std::string::npos) std::abort();
  std::string line = GetFieldLine(field, body);
  if (!line.empty() && !hasPrefixFold(line, field)) std::abort();
  std::string value = headerValue(field, body);
  if (line.empty() && !value.empty()) std::abort();
  (void)ExtractToName(body, true, field);
  (void)ExtractToName(body, false, field);
  std::string raw = GetRawEmail(body);
  (void)MakeHostEmail(field, value, quorvin::base::Addr{1, 2, 3, 4});
  (void)MakeHostEmail("", raw, quorvin::base::Addr{});
  (void)atoiMail(body);
  (void)countLines(body);
  std::string p = prependLines(body, {std::string(field), ""});
  if (p.rfind(std::string(field) + "\r\n\r\n", 0) != 0) std::abort();

  std::string crlf = quorvin::base::ToCRLF(body, quorvin::base::LineEnds::kBareLF);
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (crlf[i] == '\n' && (i == 0 || crlf[i - 1] != '\r')) std::abort();
  if (oneLine(body).find_first_of("\r\n") != std::string::npos) std::abort();

  // Ids made from message-base text are always one strict msg-id, whatever
  // the MSGID, REPLY or domain holds; lower case is stable.
  auto strictId = [](const std::string& id) {
    return id.size() >= 2 && id.front() == '<' && id.back() == '>' && isBareMsgId(std::string_view(id).substr(1, id.size() - 2));
  };
  std::string host = msgIdHost(field, quorvin::base::Addr{1, 2, 3, 4});
  if (!strictId(MakeMessageID(body, 7, 1, 2, host))) std::abort();
  if (auto parent = replyMessageID(body, host); parent && !strictId(*parent)) std::abort();
  std::string low = quorvin::base::LowerUtf8(body);
  if (quorvin::base::LowerUtf8(low) != low) std::abort();

  MediaType mt = ParseMediaType(body);
  if (!mt.ok && !mt.params.empty()) std::abort();
  for (char c : mt.type)
    if (c >= 'A' && c <= 'Z') std::abort();
  (void)ParseMediaType(field);

  auto msg = ReadMessage(body);
  if (msg) {
    for (const auto& [k, v] : msg->header.fields())
      if (k.empty() || k.find(':') != std::string::npos || v.find_first_of("\r\n") != std::string::npos) std::abort();
    if (msg->body.size() > body.size()) std::abort();
  }
  return 0;
}
