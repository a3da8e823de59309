#pragma once
// File URLs as text, as colour profiles are named by them on every machine.
#include <string>
#include <string_view>

namespace halvane::os {

// The path of a file URL ("file:///Library/My%20Profile.icc" → "/Library/My Profile.icc");
// text that is not a file URL is taken as a path, its percent escapes decoded.
std::string pathOfFileURL(std::string_view url);
// The file URL of a path, the inverse of pathOfFileURL: every byte outside
// the unreserved and sub-delimiter characters (and "/", ":", "@") escaped.
std::string fileURL(std::string_view path);

}  // namespace halvane::os
