#pragma once
// Text from outside the program (users, monitors, sound servers, other
// programs) is stored raw but valid, and escaped only where it reaches a
// terminal or a log line. These are the helpers every writer and printer uses.
#include <string>
#include <string_view>

namespace halvane::os {

// The text as valid UTF-8: each byte that does not start or continue a valid
// sequence (overlong forms, surrogates and scalars above U+10FFFF included)
// becomes U+FFFD. Valid text comes back unchanged.
std::string validUTF8(std::string_view text);

// Bytes from a device or a file as text: valid UTF-8 comes back unchanged, and
// each maximal subpart of an ill-formed sequence (the Unicode Standard's
// recommended practice: a truncated sequence is one U+FFFD, a stray byte one
// each) becomes U+FFFD.
std::string decodedUTF8(std::string_view bytes);

// Valid UTF-8 text without the white space (Unicode's White_Space property,
// line ends included) at either end.
std::string_view trimmedWhiteSpace(std::string_view text);

// Whether the text holds a control character a name must not carry: a C0
// control other than tab, DEL, or a C1 control (U+0080-U+009F).
bool holdsControlCharacters(std::string_view text);

// The text as it may be shown on a terminal or written into one log line:
// "\n" and "\r" for those controls, other C0 controls but tab, and DEL, as
// "\x1b", C1 controls as "\u009b", and every byte that is not part of valid
// UTF-8 as "\xff". Everything else, tabs and backslashes included, is
// unchanged: a tab neither ends a line nor drives a terminal.
std::string escapeControlCharacters(std::string_view text);

// The text as valid XML 1.0 character data: valid UTF-8, with the characters
// XML cannot hold at all (C0 controls other than tab, line feed and carriage
// return, U+FFFE and U+FFFF) replaced by U+FFFD.
std::string validXMLText(std::string_view text);

// The text as part of a file name: valid UTF-8, with "/" and ":" as "-",
// control characters as "_", and at most `maxBytes` bytes (cut at a character
// boundary).
std::string fileNamePart(std::string_view text, std::size_t maxBytes = 128);

}  // namespace halvane::os
