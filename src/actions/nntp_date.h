// Date fields: writing them in the local zone and reading the forms that
// mail and news software write. Both ask the platform for the local zone
// and the current time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::actions {

// Date field text of a time ("Mon, 14 Dec 2026 09:05:00 +0100") in the local
// zone. 0 stands for the current time.
std::string MakeNntpDate(std::int64_t unixSeconds);
// The time (seconds since 1970 UTC) of a Date field. Accepted forms, with
// runs of blanks between the elements and English names in any case:
//   Mon, 02 Jan 2006 15:04:05 -0700     Mon, 02 Jan 2006 15:04:05 MST
//   02 Jan 06 15:04 -0700               02 Jan 06 15:04 MST
//   Mon, 2 Jan 2006 15:04:05 -0700      2 Jan 2006 15:04:05 -0700
//   02 Jan 2006 15:04:05 MST
// Seconds may carry a fraction; two-digit years 69-99 are 1969-1999, 00-68
// are 2000-2068; the weekday is not checked against the date. A zone name is
// upper case: UTC and GMT are offset 0 (GMT+2 is two hours east), a name the
// local zone uses has that zone's offset, any other is taken as offset 0.
// Empty or unreadable text gives the current time.
std::int64_t parseNntpDate(std::string_view s);

}  // namespace quorvin::actions
