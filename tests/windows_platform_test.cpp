// The Windows side of the platform layer, run under Wine: where --open's
// page goes and what it holds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.hpp"

namespace devip {
namespace {

namespace fs = std::filesystem;

std::string file_text(const std::string& path) {
    // Binary mode keeps the bytes as they are stored, without turning CR LF into LF. A file that
    // does not open gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BrowserPage, IsANewHtmlFileInTheUsersTemporaryFolderUntilRemoved) {
    const std::string url = "http://127.0.0.1:8350/?token=0123456789abcdef0123456789abcdef";
    platform::BrowserPage first;
    platform::BrowserPage second;
    std::string error;
    ASSERT_EQ(platform::write_browser_page(url, first, error), 0) << error;
    // The same URL again while the first page still exists: the two calls must not share a file.
    ASSERT_EQ(platform::write_browser_page(url, second, error), 0) << error;
    // GetTempPath gives %TMP%, else %TEMP%: the user's own temporary folder.
    const char* tmp = std::getenv("TMP");
    const char* temp = std::getenv("TEMP");
    const char* folder = tmp != nullptr ? tmp : temp;
    ASSERT_NE(folder, nullptr);
    // equivalent() asks whether both paths lead to the same folder, so a different spelling, such
    // as a short name or a trailing separator, still matches.
    EXPECT_TRUE(fs::equivalent(fs::path(first.path).parent_path(), fs::path(folder))) << first.path;
    EXPECT_EQ(fs::path(first.path).extension(), ".html");
    EXPECT_NE(first.path, second.path);
    EXPECT_TRUE(first.directory.empty());
    const std::string html = file_text(first.path);
    // This URL holds no character that HTML needs escaped, so it must stand in the page unchanged.
    EXPECT_NE(html.find("http-equiv=\"refresh\" content=\"0;url=" + url + "\""), std::string::npos) << html;

    // Removal also clears the path in the page it is given, so a copy keeps the name for the
    // exists() check.
    const platform::BrowserPage written = first;
    platform::remove_browser_page(first);
    platform::remove_browser_page(second);
    EXPECT_FALSE(fs::exists(written.path));
    EXPECT_TRUE(first.path.empty());
}

}  // namespace
}  // namespace devip
