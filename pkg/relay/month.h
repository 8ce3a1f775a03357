// Accounting months: a month begins at 00:00 on the 1st in the process's
// local time zone (TZ), or in a fixed zone for months read from a state
// file written elsewhere.
#pragma once

#include <string>

#include "pkg/base/time.h"

namespace korvel::relay {

// Midnight at the start of day 1 of t's month in the process's local zone.
Time startOfMonth(Time t);
// The same in a fixed zone given as seconds east of UTC.
Time startOfMonthAt(Time t, int offsetSeconds);
// "YYYY-MM" of t in the local zone or in a fixed offset.
std::string MonthText(Time t);
std::string MonthTextAt(Time t, int offsetSeconds);

}  // namespace korvel::relay
