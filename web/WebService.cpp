/*
 * Reads the web service address from the settings, or the default when it is unset, and strips
 * every trailing '/'.
 */
#include "web/WebService.h"

#include "platform/core/registry.h"
#include "platform/win/toolbar.h"

std::string WebServiceAddress() {
    std::string address =
        RegReadString(platform::kProgramKey, kWebServiceValue, kDefaultWebService);
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    return address;
}
