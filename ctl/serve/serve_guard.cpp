#include "ctl/serve/serve_guard.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// The same time for every comparison, whatever the first differing character.
bool same_token(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

// The page and its files are named by the token in the query string, since a
// browser sends no header of ours for them; the API asks for the header.
bool wants_page(const std::string& path) { return path.rfind("/api/", 0) != 0; }

bool takes_body(const WebRequest& request) {
    return request.method == "POST" &&
           std::find(std::begin(POST_PATHS), std::end(POST_PATHS), request.path) != std::end(POST_PATHS);
}

// The icon is no secret, and a browser asks for it without the page's query string.
bool is_icon(const WebRequest& request) {
    return (request.method == "GET" || request.method == "HEAD") && request.path == "/favicon.ico";
}

// What a browser shows for a page's address without its token, or with a
// wrong one (an earlier run's): where the right one is, never the token.
std::string token_page(std::uint16_t port) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/?token=";
    return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
           "<title>devip: open the address devipctl serve printed</title></head>\n<body>\n"
           "<h1>This page needs the address that devipctl serve printed</h1>\n"
           "<p>devipctl serve prints its page's address when it starts, in the terminal where it runs: "
           "<code>" +
           address +
           "</code> followed by 32 hex digits. Open that whole address; this one has no token, or a wrong "
           "one "
           "(each run of devipctl serve draws a new one).</p>\n"
           "<p>No address at hand? End devipctl serve with Ctrl-C and start it again, or with --open, which "
           "opens the page in the browser.</p>\n</body>\n</html>\n";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Headers that say where a request goes or how long its body is: given twice,
// a proxy and this server could each read another one.
const char* const SINGLE_HEADERS[] = {"Host", "Content-Length", "Transfer-Encoding", "Content-Type",
                                      TOKEN_HEADER};

// One of `types` in any case, alone or with a charset of UTF-8 (JSON's only
// one, and what the page sends): "application/json", "text/csv".
bool has_media_type(const std::string& value, std::initializer_list<const char*> types) {
    const std::string type = lower(value);
    const auto semicolon = type.find(';');
    const std::string media = trimmed(type.substr(0, semicolon));
    if (std::none_of(types.begin(), types.end(), [&media](const char* each) { return media == each; })) {
        return false;
    }
    if (semicolon == std::string::npos) {
        return true;
    }
    const std::string parameter = trimmed(type.substr(semicolon + 1));
    return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

// A Content-Length as HTTP writes it: digits only.
bool parse_length(const std::string& text, std::uint64_t& length) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    length = std::stoull(text);
    return true;
}

// Reads a body of at most `limit` bytes whatever its framing; `what` names it
// ("a change"). Returns true with `body`, or false after answering the refusal.
bool read_body(const WebRequest& request, WebResponse& response, const BodyReader& reader, std::size_t limit,
               const std::string& what, std::string& body) {
    const std::string encoding = header_value(request, "Transfer-Encoding");
    const bool has_length = (header_count(request, "Content-Length") > 0);
    std::uint64_t length = 0;
    if (!encoding.empty() && (has_length || lower(encoding) != "chunked")) {
        refuse_unread(response, 400, what + " is sent with a Content-Length or chunked, nothing else");
        return false;
    }
    if (encoding.empty() && !has_length) {
        refuse_unread(response, 411, what + " is sent with its Content-Length, or chunked");
        return false;
    }
    if (has_length && !parse_length(header_value(request, "Content-Length"), length)) {
        refuse_unread(response, 400, "the Content-Length is not a number");
        return false;
    }
    const std::string too_long = what + " is at most " + std::to_string(limit) + " bytes";
    if (length > limit) {
        refuse_unread(response, 413, too_long);
        return false;
    }
    bool over = false;
    const bool whole = reader([&body, &over, limit](const char* data, std::size_t size) {
        over = body.size() + size > limit;
        if (!over) {
            body.append(data, size);
        }
        return !over;
    });
    if (over || !whole) {
        refuse_unread(response, over ? 413 : 400, over ? too_long : what + "'s body did not arrive whole");
        return false;
    }
    return true;
}

}  // namespace

void send_json(WebResponse& response, int status, const nlohmann::ordered_json& body) {
    response.status = status;
    set_content(response, json_text(body), "application/json");
}

void refuse(WebResponse& response, int status, const std::string& why) {
    send_json(response, status, {{"error", why}});
}

Guarded refuse_unread(WebResponse& response, int status, const std::string& why) {
    refuse(response, status, why);
    close_after_answer(response);
    return Guarded::handled;
}

// A foreign Host is a page of another site that had its name resolve to
// 127.0.0.1 (DNS rebinding): it never gets in.
Guarded guard(const WebService& service, const WebRequest& request, WebResponse& response) {
    for (const char* name : SINGLE_HEADERS) {
        if (header_count(request, name) > 1) {
            return refuse_unread(response, 400,
                                 std::string("the request has more than one ") + name + " header");
        }
    }
    const std::string port = std::to_string(service.port);
    const std::string host = header_value(request, "Host");
    // A browser leaves out the port when it is HTTP's own.
    const bool bare = service.port == 80 && (host == "127.0.0.1" || host == "localhost");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && !bare) {
        return refuse_unread(response, 421,
                             "this server answers only to 127.0.0.1:" + port + " and localhost:" + port);
    }
    if (is_icon(request)) {
        return Guarded::unhandled;
    }
    const std::string given =
        wants_page(request.path) ? param_value(request, "token") : header_value(request, TOKEN_HEADER);
    if (!same_token(given, service.settings.token)) {
        if (wants_page(request.path)) {
            response.status = 403;
            set_content(response, token_page(service.port), "text/html; charset=utf-8");
            close_after_answer(response);
            return Guarded::handled;
        }
        // A page still open from an earlier run of serve has that run's token: it says so in these words.
        send_json(response, 403,
                  {{"error", std::string("no valid token in the ") + TOKEN_HEADER + " header"},
                   {"restarted", "serve restarted: open the address it printed"}});
        close_after_answer(response);
        return Guarded::handled;
    }
    // No other request has a body that is read: refused before it is.
    if (request.method != "GET" && request.method != "HEAD" && !takes_body(request)) {
        return refuse_unread(response, 405,
                             "this server takes GET, and POST for /api/check, /api/change and /api/plan/*");
    }
    return Guarded::unhandled;
}

bool read_typed_body(const WebRequest& request, WebResponse& response, const BodyReader& reader,
                     std::initializer_list<const char*> types, std::size_t limit, const std::string& what,
                     std::string& body) {
    if (!has_media_type(header_value(request, "Content-Type"), types)) {
        refuse_unread(response, 415, what + " is sent as " + *types.begin());
        return false;
    }
    return read_body(request, response, reader, limit, what, body);
}

std::string make_token() {
    std::random_device source;
    std::string token;
    const char* const digits = "0123456789abcdef";
    for (std::size_t i = 0; i < TOKEN_BYTES; i += 4) {
        std::uint32_t word = source();
        for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) {
            token += digits[word & 0xFU];
        }
    }
    return token;
}

int token_from_file(const std::string& path, std::string& token, std::string& error) {
    platform::RegularFile file;
    std::string why;
    if (platform::open_private_file(path, file, why) != platform::OPEN_OK) {
        error = "--token-file " + path + ": " + why + "; nothing served";
        return 1;
    }
    std::string text(TOKEN_BYTES * 2 + 2, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file.file));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const bool hex = std::all_of(text.begin(), text.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    int status = 0;
    if (text.empty()) {
        token = make_token();
        const std::string line = token + "\n";
        if (std::fseek(file.file, 0, SEEK_SET) != 0 ||
            std::fwrite(line.data(), 1, line.size(), file.file) != line.size() ||
            std::fflush(file.file) != 0) {
            error = "--token-file " + path + ": the token cannot be written; nothing served";
            status = 1;
        }
    } else if (text.size() != TOKEN_BYTES * 2 || !hex) {
        error = "--token-file " + path + ": it holds no token (" + std::to_string(TOKEN_BYTES * 2) +
                " lower-case hex digits on one line); empty it for a new one; nothing served";
        status = 1;
    } else {
        token = text;
    }
    std::fclose(file.file);
    return status;
}

}  // namespace devip::ctl
