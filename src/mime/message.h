// Reading an Internet message: header fields, then the body.
//
// A header is a run of "Name: value" lines ended by an empty line. A line
// that starts with a blank or tab continues the field before it: the pieces
// are joined by one blank, each stripped of blanks and tabs at both ends (so
// a line of blanks alone is a continuation too, not the end of the header).
// Field names are tokens (a blank before the colon is tolerated, but such a
// field never matches a name looked up) and are matched without regard to
// case. The header cannot be read when its first line starts with a blank,
// a line has no colon or an empty name, a name holds a character that is not
// allowed in one, or a value holds a control character other than tab.
// Lines may end in CR LF or LF. A field longer than 64 KiB (its lines
// joined) is cut there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvin::mime {

// Header fields in the order they were read.
class Header {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The value of the first field of that name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Removes every field of that name.
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads header fields from text starting at pos, and leaves pos after the
// empty line that ends them. eof is set when the text ended before an empty
// line (what was read is returned then).
struct HeaderRead {
  Header header;
  bool eof = false;
};
Result<HeaderRead> ReadHeader(std::string_view text, std::size_t& pos);

struct Message {
  Header header;
  std::string_view body;  // the rest of the text after the empty line
};

// Reads a message. A text that ends inside the header is read as a header
// without a body, unless no field was read at all.
Result<Message> ReadMessage(std::string_view text);

}  // namespace quorvin::mime
