// Text from outside (device and file names, process names, bytes from an instrument) made safe to show on a
// terminal, in a log or in a record.
#pragma once

#include <string>
#include <string_view>

// The text with every byte that is not part of a printable UTF-8 character written as \xNN: control
// characters (C0, DEL and C1, so no escape sequence reaches a terminal) and bytes that are not valid UTF-8.
// The result is always valid UTF-8; printable text, including every other character, is left as it is.
std::string PrintableText(std::string_view text);
