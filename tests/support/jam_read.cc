/*
 * Passes each call through to the jam readers; an error result becomes a std::runtime_error
 * carrying the error's text, and a success gives the value itself.
 */
#include "support/jam_read.h"

#include <stdexcept>

namespace quorvin::testing {

namespace {

template <class T>
T orThrow(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace

jam::Reader OpenReader(std::string_view base) { return orThrow(jam::Reader::Open(base)); }
jam::AreaStats StatsOf(std::string_view base) { return orThrow(jam::Stats(base)); }
std::optional<jam::Article> ReadMsgOf(std::string_view base, std::int64_t num) {
  return orThrow(jam::ReadMsg(base, num));
}

}  // namespace quorvin::testing
