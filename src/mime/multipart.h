// Reading a multipart body part by part.
//
// Parts are separated by delimiter lines "--boundary" (blanks and tabs may
// follow) and the body ends with "--boundary--". Lines before the first
// delimiter (the preamble) are skipped; whatever follows the closing
// delimiter is ignored. Line ends are CR LF, or LF when the first delimiter
// line ends in a bare LF. A part's body runs up to the line end before the
// next delimiter; "--boundary" counts as a delimiter only when a blank, tab,
// CR, LF, "--" or the end of the text follows it.
//
// A part whose Content-Transfer-Encoding is quoted-printable is handed out
// decoded, with that field removed from its header.
//
// A part whose header cannot be read (a line without a colon, a control
// character in a value) does not end the walk: it is handed out marked
// damaged, without header, its body being what follows the first empty line
// of the part (nothing when there is none), and the walk goes on with the
// next part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mime/message.h"

namespace quorvin::mime {

struct Part {
  Header header;
  std::string_view raw;          // the body bytes as they stand in the multipart body
  bool quotedPrintable = false;  // raw is quoted-printable; Data() decodes it
  bool damaged = false;          // the header could not be read (see above)
  // The part's body: raw, or decoded from quoted-printable up to the first
  // fault of the encoding.
  std::string Data() const;
};

class MultipartReader {
 public:
  // The body must outlive the reader and the parts it hands out.
  MultipartReader(std::string_view body, std::string boundary);

  // The next part, or nothing at the end of the body or at the first fault
  // (an empty boundary, a text that ends before the closing delimiter, a
  // stray line between parts). The body of a part that the text ends in is
  // what was there.
  std::optional<Part> NextPart();
  // Why the last NextPart gave nothing: "" at a proper end.
  const std::string& error() const { return err_; }

 private:
  bool ReadLine(std::string_view& line);  // with its line end; false at the end
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalLine(std::string_view line) const;
  std::size_t ScanBody(std::string_view data) const;
  // The damaged part whose header starts at start.
  Part Damaged(std::size_t start);

  std::string_view body_;
  std::size_t pos_ = 0;
  std::string nl_ = "\r\n";
  std::string dashBoundary_;    // "--boundary"
  std::string nlDashBoundary_;  // line end + "--boundary"
  int partsRead_ = 0;
  bool done_ = false;
  std::string err_;
};

}  // namespace quorvin::mime
