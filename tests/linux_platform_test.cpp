// The Linux side of the platform layer where it meets the kernel: the pause
// on a real terminal (a pty), a kernel that refuses to tie sockets to
// interfaces (played by a seccomp filter), the commands' timer slack, and the
// page that hands serve's address to the browser without a command line.
// Each case that changes process-wide state runs in a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "discovery/scan.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what `fd` gives within `wait_ms` and appends it to `text`; returns
// true once `text` holds `wanted`.
bool read_until(int fd, std::string& text, const std::string& wanted, int wait_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (text.find(wanted) == std::string::npos && Clock::now() < end) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, 50) > 0) {
            char piece[256];
            const ssize_t got = read(fd, piece, sizeof piece);
            if (got <= 0) {
                break;
            }
            text.append(piece, static_cast<std::size_t>(got));
        }
    }
    return text.find(wanted) != std::string::npos;
}

// Waits up to `wait_ms` for the child; returns its wait status, or -1 while it still runs.
int wait_child(pid_t child, int wait_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < end);
    return -1;
}

// Waits up to `wait_ms` until the terminal behind `master` is out of line mode.
bool wait_until_raw(int master, int wait_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        termios modes{};
        if (tcgetattr(master, &modes) == 0 && (modes.c_lflag & ICANON) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return false;
}

TEST(PauseOnATerminal, DropsTypedAheadInputThenTakesOneKeyAndRestoresTheModes) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Typed ahead, as the line end after the last "n" is.
    ASSERT_EQ(write(master, "n\n", 2), 2);
    // The kernel hands it to the terminal's line discipline asynchronously:
    // wait until it is there, as keys typed long before the pause are.
    pollfd typed{slave, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 5000), 1) << "the typed-ahead line never reached the terminal";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        termios before{};
        tcgetattr(STDIN_FILENO, &before);
        platform::wait_for_key();
        termios after{};
        tcgetattr(STDIN_FILENO, &after);
        _exit(before.c_lflag == after.c_lflag && before.c_cc[VMIN] == after.c_cc[VMIN] ? 0 : 3);
    }
    close(slave);
    std::string screen;
    EXPECT_TRUE(read_until(master, screen, "Press any key to continue . . . ", 5000)) << screen;
    // Nothing typed since the prompt: the pause must still wait.
    EXPECT_EQ(wait_child(child, 300), -1) << "the pause ended on input typed before it";

    // The key must come after the drop, which ends when line mode goes off.
    EXPECT_TRUE(wait_until_raw(master, 5000)) << "the pause never left line mode";
    ASSERT_EQ(write(master, "k", 1), 1);  // one key, no line end
    int status = wait_child(child, 5000);
    if (status == -1) {
        kill(child, SIGKILL);
        status = wait_child(child, 5000);
        ADD_FAILURE() << "the pause did not end on one key";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "terminal modes not restored: " << status;
    close(master);
}

// Makes setsockopt(SOL_SOCKET, SO_BINDTODEVICE or SO_BINDTOIFINDEX) fail
// with EPERM, as kernels before 5.7 answer a process without CAP_NET_RAW.
bool refuse_tying_sockets() {
    constexpr unsigned ARG_LOW = 0;  // the low half of an argument, on a little-endian host
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + ARG_LOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + ARG_LOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_BINDTODEVICE, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_BINDTOIFINDEX, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

TEST(RefusedInterfaceTie, FailsTheSocketAndSaysWhyOncePerProcess) {
    int error_pipe[2];
    ASSERT_EQ(pipe(error_pipe), 0);
    const std::uint16_t port = testing::free_udp_port();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(error_pipe[1], STDERR_FILENO);
        if (!refuse_tying_sockets()) {
            _exit(77);
        }
        const auto loopback = asio::ip::address_v4::loopback();
        const unsigned lo = platform::interface_index_of(platform::interface_addresses(), loopback);
        asio::io_context io;
        asio::ip::udp::socket socket(io);
        int failures = 0;
        for (int i = 0; i < 2; ++i) {
            const std::error_code ec = platform::open_broadcast_socket(socket, loopback, port, lo);
            failures += ec == std::errc::operation_not_permitted && !socket.is_open() ? 1 : 0;
        }
        DeviceTable table;
        scan_addresses({"127.0.0.1"}, ScanSettings{port, 100}, table.count,
                       {table.slots, table.local_address, table.local_mask});
        _exit(lo != 0 && failures == 2 ? 0 : 1);
    }
    close(error_pipe[1]);
    std::string errors;
    read_until(error_pipe[0], errors, "\n\n", 5000);  // to the end of the child's output
    close(error_pipe[0]);
    const int status = wait_child(child, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "this host allows no seccomp filter";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused tie did not fail the socket; stderr: " << errors;
    const std::string listener_line =
        "devip: cannot listen on 127.0.0.1 port " + std::to_string(port) + ": Operation not permitted\n";
    const std::string hint = "refuses to tie a socket to its network interface (Operation not permitted)";
    ASSERT_NE(errors.find(hint), std::string::npos) << errors;
    EXPECT_EQ(errors.find(hint, errors.find(hint) + 1), std::string::npos)
        << "said more than once: " << errors;
    EXPECT_NE(errors.find("CAP_NET_RAW"), std::string::npos) << errors;
    EXPECT_NE(errors.find(listener_line), std::string::npos) << errors;
}

// A whole input through a FIFO: its writer may come late or never, may write
// nothing, and may write more than the limit.
std::atomic<bool> input_stop{false};
bool input_stopped() { return input_stop.load(); }

TEST(WholeInput, FifoWaitsForItsWriterAndAStopEndsTheWait) {
    const std::string fifo = ::testing::TempDir() + "devip-plan-" + std::to_string(getpid()) + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string written;  // "" with `writer` true: opens and closes at once
        bool writer;
        std::size_t limit;
        int result;
    } cases[] = {
        {"late writer", "uid,ip,mask\n", true, 100, platform::READ_OK},
        {"empty writer", "", true, 100, platform::READ_OK},
        {"over the limit", std::string(200, 'x'), true, 100, platform::READ_TOO_LARGE},
        {"no writer, stopped", "", false, 100, platform::READ_STOPPED},
    };
    for (const auto& c : cases) {
        input_stop = false;
        std::thread other([&c, &fifo] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.writer) {
                const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                [[maybe_unused]] const auto ignored = write(fd, c.written.data(), c.written.size());
                close(fd);
            } else {
                input_stop = true;
            }
        });
        std::string text = "before";
        std::string error;
        EXPECT_EQ(platform::read_whole_input(fifo, c.limit, input_stopped, text, error), c.result) << c.name;
        other.join();
        if (c.result == platform::READ_OK) {
            EXPECT_EQ(text, c.written) << c.name;
        }
    }
    std::remove(fifo.c_str());
    std::string text;
    std::string error;
    EXPECT_EQ(platform::read_whole_input(fifo, 100, input_stopped, text, error), platform::READ_FAILED);
    EXPECT_NE(error.find(fifo), std::string::npos) << error;
}

TEST(CommandTimerSlack, IsOneNanosecondOnTheCommandsThread) {
    unsigned long slack = 0;
    std::thread command([&slack] {
        prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);  // the kernel's default, whatever came before
        CommandSettings settings;
        settings.local_port = testing::free_udp_port();
        run_config_command(dhcp_order(1, false), {}, settings);
        slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    });
    command.join();
    EXPECT_EQ(slack, 1UL);
}

// Sets an environment variable for the life of the object (unset: nullptr).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* before = std::getenv(name);
        had_ = before != nullptr;
        before_ = had_ ? before : "";
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { had_ ? ::setenv(name_, before_.c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    bool had_ = false;
    std::string before_;
};

unsigned mode_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777U : 0U;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BrowserPage, CarriesTheTokenInAPrivateFileWhileTheOpenerGetsOnlyItsPath) {
    namespace fs = std::filesystem;
    std::string root = (fs::temp_directory_path() / "devip-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    const std::string runtime = root + "/runtime";
    const std::string shared = root + "/shared";
    const std::string temporary = root + "/tmp";
    for (const auto& [path, mode] : {std::pair{runtime, 0700}, {shared, 0755}, {temporary, 0700}}) {
        ASSERT_EQ(::mkdir(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
    }
    // The opener records its command line, as any local user could read it in /proc.
    const std::string opener = root + "/opener";
    const std::string recorded = root + "/argv";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << recorded << ".part && mv "
                          << recorded << ".part " << recorded << "\n";
    ::chmod(opener.c_str(), 0700);

    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string url = "http://127.0.0.1:8350/?token=" + token;
    struct Case {
        const char* name;
        const char* runtime;    // XDG_RUNTIME_DIR
        std::string directory;  // where the page must be: empty for a private one made in `temporary`
    };
    const Case cases[] = {
        {"the runtime directory", runtime.c_str(), runtime},
        {"no runtime directory", nullptr, ""},
        {"a runtime directory others may enter", shared.c_str(), ""},
        {"a relative runtime directory", "runtime", ""},
    };
    const ScopedEnv temp_dir("TMPDIR", temporary.c_str());
    for (const auto& c : cases) {
        const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime);
        platform::BrowserPage page;
        std::string error;
        ASSERT_EQ(platform::write_browser_page(url, page, error), 0) << c.name << ": " << error;
        const std::string directory = fs::path(page.path).parent_path().string();
        if (c.directory.empty()) {
            EXPECT_EQ(fs::path(page.directory).parent_path().string(), temporary) << c.name;
            EXPECT_EQ(directory, page.directory) << c.name;
            EXPECT_EQ(mode_of(page.directory), 0700U) << c.name;
        } else {
            EXPECT_EQ(directory, c.directory) << c.name;
            EXPECT_TRUE(page.directory.empty()) << c.name;
        }
        EXPECT_EQ(mode_of(page.path), 0600U) << c.name;
        const std::string html = file_text(page.path);
        EXPECT_NE(html.find("http-equiv=\"refresh\" content=\"0;url=" + url + "\""), std::string::npos)
            << html;
        EXPECT_NE(html.find("href=\"" + url + "\""), std::string::npos) << html;

        ASSERT_EQ(platform::open_page_with(opener, page, error), 0) << error;
        std::string argv;
        for (int tries = 0; tries < 500 && argv.empty(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            argv = file_text(recorded);
        }
        EXPECT_EQ(argv, opener + "\n" + page.path + "\n") << c.name;
        EXPECT_EQ(argv.find(token), std::string::npos) << c.name;
        fs::remove(recorded);

        const platform::BrowserPage written = page;
        platform::remove_browser_page(page);
        EXPECT_FALSE(fs::exists(written.path)) << c.name;
        EXPECT_TRUE(written.directory.empty() || !fs::exists(written.directory)) << c.name;
        EXPECT_TRUE(page.path.empty());
    }
    EXPECT_TRUE(fs::is_empty(temporary));
    fs::remove_all(root);
}

TEST(BrowserPage, EscapesTheAddressForHtml) {
    const std::string html = platform::browser_page_html("http://127.0.0.1:1/?a=1&b=\"<x>\"");
    EXPECT_NE(html.find("url=http://127.0.0.1:1/?a=1&amp;b=&quot;&lt;x&gt;&quot;\""), std::string::npos)
        << html;
    EXPECT_EQ(html.find("<x>"), std::string::npos) << html;
}

}  // namespace
}  // namespace devip
