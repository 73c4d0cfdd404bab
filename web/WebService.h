#pragma once
// The maker's web service: the update check, the IP report and the default
// post address of the posting API all go to one scheme and host, kept in one
// settings value so that tests and packagers can point it elsewhere.
#include <string>

// Value under the program key: scheme and host, such as
// "https://www.vantor.example" (a port may follow the host).
inline constexpr const char* kWebServiceValue = "webService";
inline constexpr const char* kDefaultWebService = "https://www.vantor.example";

// The value (its default when unset), without a trailing "/".
std::string WebServiceAddress();

// Caption of the message boxes of the web features.
inline constexpr const char* kWebMessageCaption = "Vantor TARNIX";
