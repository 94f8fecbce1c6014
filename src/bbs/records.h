// Reading the BBS's files of fixed-size records. Every loader treats its
// file the same way (platform/present.h): a file that is not there reads as
// no records, any other failure to read it is an error naming the file. A
// trailing part shorter than a record is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/present.h"

namespace quorvin::bbs {

// Calls visit(bytes of the record, its position from 0) for every complete
// record of size bytes of the file at path, in order, until it returns true;
// whether one did (false when the file does not exist).
template <class Visit>
Result<bool> VisitRecords(std::string_view path, std::size_t size, Visit visit) {
  auto bytes = platform::ReadIfPresent(path);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return false;
  std::string_view all = **bytes;
  for (std::size_t i = 0, n = all.size() / size; i < n; ++i)
    if (visit(all.substr(i * size, size), i)) return true;
  return false;
}

// Every complete record of the file at path, decoded by parse(bytes of the
// record, its position from 0); none when the file does not exist.
template <class T, class Parse>
Result<std::vector<T>> LoadRecords(std::string_view path, std::size_t size, Parse parse) {
  std::vector<T> out;
  auto walked = VisitRecords(path, size, [&](std::string_view b, std::size_t i) {
    out.push_back(parse(b, i));
    return false;
  });
  if (!walked) return Fail(walked.error());
  return out;
}

}  // namespace quorvin::bbs
