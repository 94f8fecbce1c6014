// The toss's header split on arbitrary messages: it agrees with a plain
// line-by-line reading of the same text, and its text has CR LF line ends;
// cutting long header lines leaves no longer one and the text as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "actions/toss.h"
#include "mime/rfc822.h"

using namespace quorvin;

namespace {

// The fields and text as a reader that first cuts the message into lines
// finds them.
actions::RFC822Parts Reference(std::string_view body) {
  actions::RFC822Parts p;
  std::vector<std::string> lines = mime::msgLines(body);
  std::size_t i = 0;
  bool refs = false;  // on the lines of the References field that gave reply
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    if (refs && (l[0] == ' ' || l[0] == '\t')) {
      if (std::string id = mime::lastReference(l); !id.empty()) p.reply = id;
      continue;
    }
    refs = false;
    if (auto from = mime::firstField("From:", l)) p.from = *from;
    else if (auto to = mime::firstField("To:", l)) p.to = *to;
    else if (auto subj = mime::firstField("Subject:", l)) p.subj = *subj;
    else if (auto reply = mime::firstField("Reply-To:", l)) p.reply = *reply;
    else if (auto msgid = mime::firstField("Message-ID:", l)) p.msgid = *msgid;
    else if (auto refList = mime::firstField("References:", l)) {
      if (p.reply.empty()) {
        p.reply = mime::lastReference(*refList);
        refs = true;
      }
    }
    else if (auto date = mime::firstField("Date:", l)) p.date = *date;
  }
  for (std::size_t k = i + 1; k < lines.size(); ++k) {
    if (k > i + 1) p.text += "\r\n";
    p.text += lines[k];
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  actions::RFC822Parts p = actions::splitRFC822(in);
  actions::RFC822Parts r = Reference(in);
  if (p.from != r.from || p.to != r.to || p.subj != r.subj || p.reply != r.reply || p.msgid != r.msgid ||
      p.date != r.date || p.text != r.text)
    std::abort();
  // Header lines cut to a cap: no header line is longer, and the text after
  // the header is the same.
  if (auto capped = mime::capHeaderLines(in, 64)) {
    if (actions::splitRFC822(*capped).text != p.text) std::abort();
    std::size_t pos = 0;
    while (pos < capped->size()) {
      std::size_t e = capped->find_first_of("\r\n", pos);
      if (e == std::string::npos) e = capped->size();
      if (e == pos) break;
      if (e - pos > 64) std::abort();
      pos = e + (capped->compare(e, 2, "\r\n") == 0 ? 2 : 1);
    }
  }
  for (std::size_t i = 0; i < p.text.size(); ++i) {
    if (p.text[i] == '\r' && (i + 1 >= p.text.size() || p.text[i + 1] != '\n')) std::abort();
    if (p.text[i] == '\n' && (i == 0 || p.text[i - 1] != '\r')) std::abort();
  }
  return 0;
}
