/*
 * Finds the running backend of a data folder or starts one, follows its preparation and stops it
 * on request. acquire_instance returns a backend once it answers the health check and its build
 * matches; wait_ready then polls the same health route until the databases are prepared.
 * stop_instance asks for shutdown and waits until the state record and the server lock show the
 * end. request_health confirms that the listener is the recorded instance before a token is sent
 * to it.
 */
#include "quill_mark/service/backend_acquisition.hpp"

#include <filesystem>
#include <sstream>
#include <thread>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/service/data_folder.hpp"
#include "quill_mark/service/lifecycle_http.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"

namespace qm::backend_acquisition {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds ACQUIRE_POLL{50};
constexpr milliseconds READY_POLL{100};
constexpr milliseconds STOP_POLL{50};
constexpr milliseconds STOP_REQUEST_TIMEOUT{2000};
constexpr milliseconds ABANDONED_CHILD_WAIT{5000};

std::string port_text(int port) { return std::to_string(port); }

// Every lifecycle request but health presents the folder's access token.
std::pair<std::string, std::string> bearer(const StateRecord& state) {
    return {"Authorization", "Bearer " + state.access_token};
}

// The interrupt check runs on both sides of the sleep, so a request made during the wait is seen
// before the next poll. It leaves the loop by throwing; an empty function is skipped.
void pause(milliseconds interval, const std::function<void()>& check_interrupt) {
    if (check_interrupt) check_interrupt();
    std::this_thread::sleep_for(interval);
    if (check_interrupt) check_interrupt();
}

std::optional<ordered_json> health_or_null(int port, const StateRecord* state) {
    try {
        // While a backend is starting, a port conflict counts as not ready yet and the caller
        // polls again. Other failures still pass through.
        return request_health(port, state);
    } catch (const PortConflict&) {
        return std::nullopt;
    }
}

std::string prepare_log(const std::string& data_folder) {
    const fs::path folder = fs::path(data_folder) / LOG_FOLDER;
    data_folder::create_data_folder(folder.string());
    const fs::path log = folder / LOG_FILE;
    std::error_code error;
    const auto size = fs::file_size(log, error);
    // Rotation happens before the child is started with this file as its output. A missing log
    // sets error and is left alone, and a log of exactly LOG_ROTATE_BYTES is still appended to.
    // The rename replaces the previous log, so one older file is kept.
    if (!error && size > LOG_ROTATE_BYTES) fs::rename(log, folder / PREVIOUS_LOG_FILE);
    return log.string();
}

}  // namespace

std::string seconds_text(milliseconds timeout) {
    std::ostringstream out;
    // Whole seconds print without a fraction: 20000 ms gives "20" and 1500 ms gives "1.5".
    out << static_cast<double>(timeout.count()) / 1000.0;
    return out.str();
}

std::optional<ordered_json> request_health(int port, const StateRecord* state, milliseconds timeout) {
    // A fresh challenge for each request ties the answer to it, so a reply recorded earlier does
    // not pass validate_health.
    const std::string challenge = desktop_protocol::new_challenge();
    lifecycle_http::Reply reply;
    try {
        reply = lifecycle_http::request(port, "GET", desktop_protocol::HEALTH_PATH,
                                        {{desktop_protocol::CHALLENGE_HEADER, challenge}}, "",
                                        desktop_protocol::MAX_MESSAGE_BYTES, timeout);
    } catch (const lifecycle_http::Failure& failure) {
        switch (failure.kind()) {
            case lifecycle_http::Failure::Kind::Refused:
                // A refused connection is the one case reported as nullopt: nothing listens on the
                // port. A listener that is silent, malformed or not the expected instance raises
                // PortConflict instead, so callers can tell a free port from an occupied one.
                return std::nullopt;
            case lifecycle_http::Failure::Kind::Timeout:
            case lifecycle_http::Failure::Kind::Protocol:
                throw PortConflict("Port " + port_text(port) +
                                   " is occupied but did not answer the Quillmark health check.");
            case lifecycle_http::Failure::Kind::Other:
                break;
        }
        throw core::LifecycleError("Could not check local Quillmark port " + port_text(port) + ": " + failure.what());
    }
    if (reply.status != 200 || reply.too_large)
        throw PortConflict("Port " + port_text(port) + " is occupied by a service that is not this Quillmark instance.");
    try {
        return desktop_protocol::validate_health(desktop_protocol::decode(reply.body), port, state, challenge);
    } catch (const core::ValueError&) {
        throw PortConflict("Port " + port_text(port) + " could not be authenticated as the recorded Quillmark instance.");
    }
}

build_identity::BuildIdentity request_build_identity(const StateRecord& state,
                                                     const build_identity::BuildIdentity& expected,
                                                     milliseconds timeout) {
    const std::string challenge = desktop_protocol::new_challenge();
    try {
        const auto reply = lifecycle_http::request(state.port, "GET", desktop_protocol::BUILD_IDENTITY_PATH,
                                                   {{desktop_protocol::CHALLENGE_HEADER, challenge}, bearer(state)}, "",
                                                   build_identity::MAX_MESSAGE_BYTES, timeout);
        if (reply.status == 200 && !reply.too_large) {
            auto identity = build_identity::validate_response(reply.body, state, challenge);
            // A well-formed answer naming another build falls through to the same BuildMismatch as
            // a failed request, a status other than 200 or an invalid body.
            if (identity == expected) return identity;
        }
    } catch (const lifecycle_http::Failure&) {
    } catch (const core::ValueError&) {
    }
    throw BuildMismatch(BUILD_MISMATCH_MESSAGE);
}

bool request_stop(const StateRecord& state) {
    // The health check comes first, so both tokens go only to a listener that has proved to be the
    // recorded instance. False means that nothing listens there any more.
    if (!request_health(state.port, &state)) return false;
    lifecycle_http::Reply reply;
    try {
        reply = lifecycle_http::request(state.port, "POST", desktop_protocol::SHUTDOWN_PATH,
                                        {{"Content-Type", "application/json"},
                                         bearer(state),
                                         {desktop_protocol::TOKEN_HEADER, state.token},
                                         {desktop_protocol::INSTANCE_HEADER, state.instance_id}},
                                        "{}", desktop_protocol::MAX_MESSAGE_BYTES, STOP_REQUEST_TIMEOUT);
    } catch (const lifecycle_http::Failure&) {
        // Status 0 sends a failed request into the refusal below. A 202 only says that the stop
        // was accepted, so the caller must still wait for the backend to end.
        reply.status = 0;
    }
    if (reply.status != 202)
        throw core::LifecycleError("Quillmark refused the shutdown request; no process was signalled.");
    return true;
}

std::optional<build_identity::BuildIdentity> expected_identity(const build_identity::Installation& installation) {
    try {
        return build_identity::runtime_identity(installation);
    } catch (const core::ValueError&) {
        // Unusable build metadata becomes nullopt here, and acquire_instance turns it into a
        // refusal to open.
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

Acquired acquire_instance(const Launch& launch, const std::string& data_folder, int port,
                          milliseconds bootstrap_timeout) {
    if (!launch.expected)
        throw core::LifecycleError(
            "This Quillmark installation has invalid build metadata. Reinstall this copy before opening it.");
    const build_identity::BuildIdentity& expected = *launch.expected;
    data_folder::create_data_folder(data_folder);
    // Held until the function returns or throws, so two launchers on the same folder cannot both
    // find no backend and start one each.
    const lifecycle_locks::FileLock launch_lock((fs::path(data_folder) / lifecycle_locks::LAUNCH_LOCK).string(),
                                                bootstrap_timeout);

    if (const auto recorded = lifecycle_locks::read_state(data_folder)) {
        if (request_health(recorded->port, &*recorded)) {
            // Port 0 accepts whatever port the backend has. With a backend recorded on 8000, a
            // request for 0 or 8000 reuses it and a request for 8001 is refused. The null child in
            // the result marks a backend that this launcher did not start.
            if (port != 0 && port != recorded->port)
                throw core::LifecycleError("This database is already open on port " + port_text(recorded->port) +
                                           ". Reopen with that port.");
            request_build_identity(*recorded, expected);
            return Acquired{*recorded, nullptr};
        }
    }
    // Nothing answered for the recorded state, but a held server lock means an earlier backend has
    // not ended yet, and a second one must not open the same databases.
    if (!lifecycle_locks::server_lock_released(data_folder)) throw core::LifecycleError(STILL_FINISHING_MESSAGE);
    if (port != 0 && request_health(port))
        throw PortConflict("Port " + port_text(port) +
                           " hosts an unregistered Quillmark instance. Choose another port or close that instance.");

    const std::string instance_id = desktop_protocol::new_challenge();  // 16 random bytes as 32 hex
    const std::string token = core::random_hex(64);
    const std::string log = prepare_log(data_folder);
    core::ProcessSpec spec;
    spec.argv = {launch.executable, "--serve", "--port", std::to_string(port), "--data-dir", data_folder};
    spec.environment = core::current_environment();
    // The instance id and token travel in the environment and not in argv, because command lines
    // can be listed by other accounts.
    core::set_environment_entry(*spec.environment, "QUILLMARK_INSTANCE_ID", instance_id);
    core::set_environment_entry(*spec.environment, "QUILLMARK_INSTANCE_TOKEN", token);
    spec.working_directory = launch.resource_root;
    spec.null_stdin = true;
    spec.append_output_to = log;
    spec.new_session = true;
    auto child = std::make_unique<core::ChildProcess>(spec);
    const auto started = Clock::now();

    try {
        while (Clock::now() - started < bootstrap_timeout) {
            // The exit is tested before the state, so a child that died is reported with its
            // status at once and not as a timeout.
            if (const auto status = child->poll())
                throw core::LifecycleError("Quillmark could not start (exit " + std::to_string(*status) +
                                           "). Details: " + log);
            const auto state = lifecycle_locks::read_state(data_folder);
            // The instance id tells this child's record from one left by an earlier backend. The
            // port is taken from the record, since the requested one may be 0.
            if (state && state->instance_id == instance_id && health_or_null(state->port, &*state)) {
                request_build_identity(*state, expected);
                return Acquired{*state, std::move(child)};
            }
            pause(ACQUIRE_POLL, launch.check_interrupt);
        }
        throw core::LifecycleError("Quillmark did not open its startup listener within " +
                                   seconds_text(bootstrap_timeout) + " seconds. Details: " + log);
    } catch (...) {
        if (child->running()) {
            bool stopped = false;
            try {
                // Rethrown only to learn its type. After a BuildMismatch the backend is already
                // answering and can be asked to stop over HTTP; after other failures, or when that
                // request fails, it is terminated. The original error is raised again at the end.
                throw;
            } catch (const BuildMismatch&) {
                const auto state = lifecycle_locks::read_state(data_folder);
                if (state && state->instance_id == instance_id) {
                    try {
                        stopped = request_stop(*state);
                    } catch (const core::LifecycleError&) {
                    }
                }
            } catch (...) {
            }
            // The backend handles the termination signal as a stop request.
            if (!stopped) child->terminate();
            // A child still running after this stays this process's child
            // and is reaped by the system when the launcher exits.
            child->wait_for(ABANDONED_CHILD_WAIT);
        }
        throw;
    }
}

void wait_ready(const StateRecord& state, core::ChildProcess* child,
                const std::function<void(const ordered_json&)>& on_status, std::optional<milliseconds> ready_budget,
                const std::function<void()>& check_interrupt) {
    const auto started = Clock::now();
    while (true) {
        // A null child means a reused backend, whose end shows only through the health check.
        if (child != nullptr && !child->running())
            throw core::LifecycleError(
                "Quillmark stopped while preparing its databases. See data-folder logs/desktop.log.");
        const auto health = request_health(state.port, &state);
        if (!health) throw core::LifecycleError("Quillmark closed while preparing its databases.");
        // Reported before the state is judged, so the callback also sees the final ready or failed
        // status.
        if (on_status) on_status(*health);
        if (desktop_protocol::is_ready(*health)) return;
        const auto& phase = (*health)["state"];
        if (phase == "failed")
            throw core::LifecycleError("Quillmark could not prepare its databases. See data-folder logs/desktop.log.");
        if (phase == "cancelling" || phase == "stopping")
            throw core::LifecycleError("Quillmark is finishing cancellation or shutdown.");
        // The budget is tested after a health check, so a backend that is already ready passes
        // even with a budget of zero. On expiry only a backend this launcher started is asked to
        // stop; a reused one keeps running. Without a budget the wait has no time limit.
        if (ready_budget && Clock::now() - started >= *ready_budget) {
            if (child != nullptr) request_stop(state);
            throw StartupWaitTimeout("The startup wait ended. Any owned database work is finishing safely.");
        }
        pause(READY_POLL, check_interrupt);
    }
}

bool stop_instance(const std::string& data_folder, milliseconds timeout,
                   const std::optional<std::string>& expected_instance) {
    const auto state = lifecycle_locks::read_state(data_folder);
    // Another instance has taken the folder since the caller looked, so it is left alone.
    if (expected_instance && state && state->instance_id != *expected_instance) return false;
    if (!state) {
        if (!lifecycle_locks::server_lock_released(data_folder)) throw core::LifecycleError(STILL_FINISHING_MESSAGE);
        return false;
    }
    // No listener and a free lock mean that the record is only a leftover. If the lock is still
    // held, the backend is on its way out and the loop below waits for it.
    if (!request_stop(*state) && lifecycle_locks::server_lock_released(data_folder)) return false;
    const auto started = Clock::now();
    while (Clock::now() - started < timeout) {
        const auto now_state = lifecycle_locks::read_state(data_folder);
        // A record with another id means that a newer backend has taken over, so the old one is
        // gone. Without a record, the lock must also be free, because the process may still be
        // closing its databases.
        if (now_state ? now_state->instance_id != state->instance_id
                      : lifecycle_locks::server_lock_released(data_folder))
            return true;
        std::this_thread::sleep_for(STOP_POLL);
    }
    throw core::LifecycleError(STILL_FINISHING_MESSAGE);
}

}  // namespace qm::backend_acquisition
