// The write-ahead log on a file system that fills up: a tmpfs of three pages
// mounted in a mount namespace of a child process's own, so that nothing
// outside the child sees it. A line cut by the full disk stays the only one
// cut: the lines after it, in the same run once space is freed and in the next
// run, each stand on a line of their own, and log-check reads them all.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ctl/core/log_check.hpp"
#include "ctl/core/order_log.hpp"

namespace devip::ctl {
namespace {

constexpr int SKIPPED = 77;
constexpr std::size_t MOST_LINES = 200;  // far more than three pages hold
constexpr std::size_t PAGE = 4096;

// Appends one "sending" line; returns 0, or 1 when it could not be written.
int append_one(OrderLog& log, std::uint64_t uid) {
    ChangeOutcome change;
    change.change.uid = uid;
    change.change.has_address = true;
    change.change.address = {198, 18, 5, 5};
    change.change.mask = {255, 255, 0, 0};
    change.interface = "eth1";
    std::string id;
    std::string error;
    return append_sending(log, change, Action::set_ip, id, error);
}

// Appends "sending" lines until one fails, at most MOST_LINES; returns how many were written.
std::size_t append_until_full(OrderLog& log) {
    std::size_t written = 0;
    while (written < MOST_LINES && append_one(log, 0x100 + written) == 0) {
        ++written;
    }
    return written;
}

// Writes `path` page by page until the file system is full, at most `pages`. Returns the pages written.
std::size_t fill(const std::string& path, std::size_t pages) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    const std::string page(PAGE, 'x');
    std::size_t written = 0;
    while (written < pages && std::fwrite(page.data(), 1, PAGE, file) == PAGE && std::fflush(file) == 0) {
        ++written;
    }
    std::fclose(file);
    return written;
}

// The child's part, inside its own mount namespace: writes the log through
// three runs and sends back "LINES_OF_RUN_1 LINES_IN_ALL\n" and the log's
// text. Never returns.
[[noreturn]] void write_on_a_full_disk(const std::string& directory, int out) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=12k") != 0) {
        _exit(SKIPPED);
    }
    const std::string path = directory + "/changes.jsonl";
    const std::string filler = directory + "/filler";
    if (fill(filler, 2) != 2) {
        _exit(2);
    }
    std::string error;
    OrderLog first;
    if (open_order_log(first, path, error) != 0) {
        _exit(3);
    }
    // The one page left holds a dozen lines; the next is cut where the page ends.
    const std::size_t lines_of_first = append_until_full(first);
    std::remove(filler.c_str());
    // Space freed, the same run goes on, on a line of its own.
    if (append_one(first, 1) != 0) {
        _exit(4);
    }
    close_order_log(first);
    // Full again: the next run, too, is cut where the log's last page ends.
    if (fill(filler, 2) == 0) {
        _exit(5);
    }
    OrderLog second;
    if (open_order_log(second, path, error) != 0) {
        _exit(6);
    }
    const std::size_t lines_of_second = append_until_full(second);
    close_order_log(second);
    std::remove(filler.c_str());
    OrderLog third;
    if (open_order_log(third, path, error) != 0 || append_one(third, 2) != 0) {
        _exit(7);
    }
    close_order_log(third);

    std::FILE* log = std::fopen(path.c_str(), "rb");
    std::string text = std::to_string(lines_of_first) + " " +
                       std::to_string(lines_of_first + 1 + lines_of_second + 1) + "\n";
    char buffer[PAGE];
    for (std::size_t got = 0; log != nullptr && (got = std::fread(buffer, 1, sizeof buffer, log)) > 0;) {
        text.append(buffer, got);
    }
    if (log != nullptr) {
        std::fclose(log);
    }
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t wrote = write(out, text.data() + sent, text.size() - sent);
        if (wrote <= 0) {
            _exit(8);
        }
        sent += static_cast<std::size_t>(wrote);
    }
    _exit(0);
}

TEST(CtlLinuxLog, ACutLineStaysTheOnlyOneAndLogCheckReadsPastIt) {
    char directory[] = "/tmp/devip-full-disk-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        write_on_a_full_disk(directory, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::string said;
    char buffer[PAGE];
    for (ssize_t got = 0; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    rmdir(directory);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == SKIPPED) {
        GTEST_SKIP() << "needs to mount a tmpfs in a mount namespace of its own (root)";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child stopped at step " << WEXITSTATUS(status);

    std::istringstream in(said);
    std::size_t lines_of_first = 0;
    std::size_t lines_in_all = 0;
    in >> lines_of_first >> lines_in_all;
    in.ignore(1);
    const std::string text = said.substr(static_cast<std::size_t>(in.tellg()));
    ASSERT_GT(lines_of_first, 5U);
    ASSERT_LT(lines_of_first, 40U);

    std::istringstream log(text);
    LogCheck check;
    std::string error;
    ASSERT_EQ(check_order_log(log, check, error), 0) << error;
    // Every order written is named, none twice; the first cut line is where the page ended.
    EXPECT_EQ(check.sent, lines_in_all);
    EXPECT_EQ(check.unsettled.size(), lines_in_all);
    ASSERT_FALSE(check.cut.empty());
    EXPECT_LE(check.cut.size(), 2U);
    EXPECT_EQ(check.cut[0], lines_of_first + 1);
    EXPECT_EQ(check.lines, lines_in_all + check.cut.size());
    // A cut line holds its own beginning only: no later line was appended to it.
    std::istringstream lines(text);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        EXPECT_EQ(line.find("{\"type\":", 1), std::string::npos) << "line " << number << ": " << line;
    }
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace devip::ctl
