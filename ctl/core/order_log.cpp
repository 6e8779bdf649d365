#include "ctl/core/order_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

std::string random_run() {
    std::random_device source;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(source()),
                  static_cast<unsigned>(source()));
    return text;
}

// Ends the file's last line when it is cut short. Returns 0, or 1 with errno set.
int end_cut_line(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    // A position before the start: an empty file, which ends no line.
    if (std::fseek(file, -1, SEEK_END) != 0) {
        return errno == EINVAL ? 0 : 1;
    }
    const int last = std::fgetc(file);
    if (last == EOF) {
        return 1;
    }
    // A seek between a read and a write; appending writes at the end anyway.
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return 1;
    }
    if (last == '\n') {
        return 0;
    }
    return std::fputc('\n', file) == EOF || platform::flush_to_disk(file) != 0 ? 1 : 0;
}

// Appends one line and hands it to the disk; the caller holds the log's lock.
int append_line(OrderLog& log, const nlohmann::ordered_json& record, std::string& error) {
    const std::string line = json_text(record) + "\n";
    if (log.cut && end_cut_line(log.file) != 0) {
        error = "cannot write log " + log.path + ": " + std::strerror(errno);
        std::clearerr(log.file);
        return 1;
    }
    log.cut = false;
    if (std::fputs(line.c_str(), log.file) < 0 || platform::flush_to_disk(log.file) != 0) {
        error = "cannot write log " + log.path + ": " + std::strerror(errno);
        // Part of the line may be on disk (a full disk takes what fits).
        log.cut = true;
        std::clearerr(log.file);
        return 1;
    }
    return 0;
}

}  // namespace

int open_order_log(OrderLog& log, const std::string& path, std::string& error) {
    log.path = path;
    log.cut = false;
    platform::RegularFile opened;
    std::string why;
    if (platform::open_regular_file(path, true, opened, why) != platform::OPEN_OK) {
        error = "cannot open log " + path + ": " + why;
        return 1;
    }
    log.file = opened.file;
    if (end_cut_line(log.file) != 0) {
        error = "cannot write log " + path + ": " + std::strerror(errno);
        close_order_log(log);
        return 1;
    }
    log.run = random_run();
    log.orders = 0;
    return 0;
}

int append_sending(OrderLog& log, const ChangeOutcome& change, Action action, std::string& order_id,
                   std::string& error) {
    if (log.file == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> guard(log.lock);
    order_id = log.run + "-" + std::to_string(++log.orders);
    return append_line(log, sending_json(change, action, order_id, utc_now_text()), error);
}

int append_order(OrderLog& log, const ChangeOutcome& change, const SentOrder& order, std::string& error) {
    if (log.file == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> guard(log.lock);
    return append_line(log, log_json(change, order, utc_now_text()), error);
}

void close_order_log(OrderLog& log) {
    if (log.file != nullptr) {
        std::fclose(log.file);
        log.file = nullptr;
    }
}

std::string utc_now_text() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace devip::ctl
