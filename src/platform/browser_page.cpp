// What both sides of the platform layer write for the browser.

#include "platform/platform.hpp"

namespace devip::platform {

// Uses the URL twice: in a refresh tag that moves the browser on at once, and in a link to click
// if that does not happen.
std::string browser_page_html(const std::string& url) {
    std::string escaped;
    for (const char c : url) {
        // Both uses stand in double-quoted attributes, which a bare quote would end early. Going
        // character by character keeps added ampersands from being escaped again.
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           escaped +
           "\">\n<title>devipctl serve</title></head>\n"
           "<body><p><a href=\"" +
           escaped + "\">Open devipctl serve's page</a></p></body></html>\n";
}

}  // namespace devip::platform
