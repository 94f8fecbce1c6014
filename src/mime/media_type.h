// Media type values with parameters, as in Content-Type and
// Content-Disposition fields:
//
//   type/subtype; name=value; name="quoted value"; name*=utf-8''%E2%82%AC
//
// The type is one token, or two joined by a slash, and comes back in lower
// case. Parameter names are lower-cased; values keep their case. Extended
// parameters (name*=charset'lang'percent-encoded) and continued ones
// (name*0=..., name*1*=...) are put together under the plain name, their
// bytes percent-decoded but not converted between character sets; they
// replace a plain parameter of the same name, and the charset they name is
// kept beside them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvin::mime {

using MediaParams = std::map<std::string, std::string>;

struct MediaType {
  std::string type;    // lower case, without parameters; empty when unreadable
  MediaParams params;  // empty when the parameter list could not be read
  // For parameters that came in extended form: the charset their bytes are
  // in, as named ("iso-8859-1").
  MediaParams charsets;
  bool ok = false;     // false for an unreadable type or parameter list
};

// Parses a media type value. A value that does not begin with a type, or has
// other text right after it, gives an empty type. A malformed parameter list
// (text that is not "; name=value", an unclosed quote, the same name twice
// with different values) gives the type without parameters, with ok false.
// A trailing ';' is allowed.
MediaType ParseMediaType(std::string_view value);

}  // namespace quorvin::mime
