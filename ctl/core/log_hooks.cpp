/*
 * Builds the two engine callbacks that append an order's lines to the log, each turning a failed
 * append into a message and a return of 1.
 */
#include "ctl/core/log_hooks.hpp"

namespace devip::ctl {

EngineHooks order_log_hooks(OrderLog& log, const Say& say) {
    EngineHooks hooks;
    // `log` is held by reference, so it must outlive the hooks; `say` is copied into them.
    hooks.order_sending = [&log, say](const ChangeOutcome& change, Action action, std::string& order_id) {
        std::string error;
        if (append_sending(log, change, action, order_id, error) != 0) {
            say(error + "; the order is not sent");
            return 1;
        }
        return 0;
    };
    hooks.order_done = [&log, say](const ChangeOutcome& change, const SentOrder& order) {
        std::string error;
        if (append_order(log, change, order, error) != 0) {
            say(error);
            return 1;
        }
        return 0;
    };
    return hooks;
}

}  // namespace devip::ctl
