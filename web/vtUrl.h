#pragma once
// URL text helpers.
#include <string>

// Letters A-Z, a-z and digits stay; a blank becomes "+" with `SpaceAsPlus`,
// "%20" without; every other byte becomes "%" and its value in two
// upper-case hexadecimal digits.
std::string UrlEncode(const std::string& Text, bool SpaceAsPlus);
