#include "app/parallel/hub.h"

#include "app/core/record.h"
#include "platform/signals.h"

namespace shfw::parallel {

namespace {

std::int64_t integer(const nlohmann::json &object, const char *key, std::int64_t otherwise) {
    const auto field = object.find(key);
    if (field == object.end() || !field->is_number_integer()) {
        return otherwise;
    }
    return field->get<std::int64_t>();
}

std::string text(const nlohmann::json &object, const char *key) {
    const auto field = object.find(key);
    if (field == object.end() || !field->is_string()) {
        return {};
    }
    return field->get<std::string>();
}

nlohmann::json serial_of(const Hub &hub) {
    return hub.bridge.has_info ? nlohmann::json(hub.bridge.serial) : nlohmann::json();
}

} // namespace

std::string hub_name(const Hub &hub) {
    return "#" + std::to_string(hub.bridge.index) + " " +
           (hub.bridge.has_info ? hub.bridge.serial : std::string("(no serial)"));
}

std::string take_event(Hub &hub, std::string_view line) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        return {};
    }
    const std::string name = text(event, "event");
    if (name == "bridge" || name == "hub" || name == "image") {
        if (hub.state == "starting") {
            hub.state = "open";
        }
    } else if (name == "progress") {
        const std::string phase = text(event, "phase");
        if (!phase.empty()) {
            hub.phase = phase;
            hub.state = phase;
        }
        hub.done = integer(event, "done", hub.done);
        hub.total = integer(event, "total", hub.total);
        if (!hub.phase.empty()) {
            hub.done_in[hub.phase] = hub.done;
        }
    } else if (name == "retry") {
        ++hub.retries;
    } else if (name == "error") {
        hub.last_error = text(event, "message");
    } else if (name == "result" && !hub.finished) {
        hub.finished = true;
        hub.reported = true;
        hub.result = event;
        hub.state = hub_ok(hub) ? "ok" : "failed";
    }
    if (event.find("index") == event.end() || event.find("serial") == event.end()) {
        nlohmann::json named{{"event", event.value("event", nlohmann::json())},
                             {"index", hub.bridge.index},
                             {"serial", serial_of(hub)}};
        for (const auto &[key, value] : event.items()) {
            named[key] = value;
        }
        return core::json_line(named);
    }
    return std::string(line);
}

void finish_hub(Hub &hub, int exit_code, int signal, double seconds, std::string_view stderr_tail) {
    if (hub.finished) {
        // A worker that reported success but did not exit with 0 did not succeed.
        if (hub_ok(hub) && exit_code != 0) {
            hub.result["ok"] = false;
            hub.result["exit"] = exit_code < 0 ? 1 : exit_code;
            hub.result["message"] =
                "the worker reported success but exited with status " + std::to_string(exit_code);
            hub.state = "failed";
        }
        return;
    }
    std::string why =
        exit_code >= 0
            ? "the worker exited with status " + std::to_string(exit_code) + " without a result"
            : std::string("the worker was ended by ") +
                  (signal != 0 ? platform_signal_name(signal) : "a signal") +
                  " before it reported a result";
    if (!hub.last_error.empty()) {
        why += ": " + hub.last_error;
    } else if (!stderr_tail.empty()) {
        why += ": " + std::string(stderr_tail);
    }
    hub.finished = true;
    hub.state = "failed";
    core::Outcome outcome;
    outcome.index = hub.bridge.index;
    outcome.serial_known = true;
    outcome.serial = hub.bridge.serial;
    outcome.product = hub.bridge.product;
    const core::Exit exit = exit_code > 0 ? static_cast<core::Exit>(exit_code)
                            : signal != 0 ? core::interrupted_by(signal)
                                          : core::Exit::failed;
    nlohmann::ordered_json made = core::result_event(outcome, exit, why, seconds);
    made["retries"] = hub.retries;
    core::take_blocks_seen(made, hub.done_in);
    hub.result = nlohmann::json(made);
}

bool hub_ok(const Hub &hub) {
    const auto field = hub.result.find("ok");
    return hub.finished && field != hub.result.end() && field->is_boolean() && field->get<bool>() &&
           integer(hub.result, "exit", 0) == 0;
}

int hub_exit(const Hub &hub) {
    const std::int64_t code = integer(hub.result, "exit", hub_ok(hub) ? 0 : 1);
    return code >= 0 && code <= 255 ? static_cast<int>(code) : 1;
}

std::string hub_message(const Hub &hub) {
    std::string message = text(hub.result, "message");
    if (message.empty() && !hub_ok(hub)) {
        message = hub.last_error;
    }
    return message;
}

std::int64_t hub_blocks(const Hub &hub) {
    std::int64_t blocks = integer(hub.result, "blocks_written", -1);
    if (blocks < 0) {
        blocks = integer(hub.result, "blocks_verified", -1);
    }
    if (blocks < 0) {
        blocks = integer(hub.result, "blocks_read", -1);
    }
    return blocks; // -1: none (an erase, a dump: the JSON row's null)
}

double hub_seconds(const Hub &hub) {
    const auto field = hub.result.find("seconds");
    if (field == hub.result.end() || !field->is_number()) {
        return 0.0;
    }
    return field->get<double>();
}

std::int64_t hub_retries(const Hub &hub) {
    return integer(hub.result, "retries", hub.retries);
}

} // namespace shfw::parallel
