#pragma once
// Diagnostic lines on standard error, each prefixed with the local date and
// time, so every part of the program logs in one shape.
#include <ctime>
#include <string>
#include <string_view>

namespace tq {

// The line as written: "YYYY/MM/DD HH:MM:SS text\n", in local time.
std::string StampedLine(std::string_view text, std::time_t when);

// One diagnostic line on standard error, stamped with the current time.
void LogLine(std::string_view text);

}  // namespace tq
