#pragma once
// The launcher's side of a backend's life: authenticated health and build
// identity requests over loopback HTTP, reusing or starting the folder's
// backend, waiting until its databases are ready, and stopping it only
// through the authenticated shutdown route.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/process.hpp"
#include "quill_mark/service/build_identity.hpp"
#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::backend_acquisition {

using desktop_protocol::StateRecord;
using std::chrono::milliseconds;

// The port answers but is not the recorded instance.
class PortConflict : public core::LifecycleError {
public:
    using core::LifecycleError::LifecycleError;
};

// The running backend is another build; it stays controllable.
class BuildMismatch : public core::LifecycleError {
public:
    using core::LifecycleError::LifecycleError;
};

// An explicit start-up wait budget ran out.
class StartupWaitTimeout : public core::LifecycleError {
public:
    using core::LifecycleError::LifecycleError;
};

inline constexpr const char* BUILD_MISMATCH_MESSAGE =
    "This Quillmark copy cannot use the running build. Close the existing Quillmark copy, wait for it to finish, "
    "then reopen this copy. An independently started service can be closed with its authenticated --stop command.";
inline constexpr const char* STILL_FINISHING_MESSAGE =
    "Quillmark is still finishing work. Its database has not been forcefully closed.";
inline constexpr const char* LOG_FOLDER = "logs";
inline constexpr const char* LOG_FILE = "desktop.log";
inline constexpr const char* PREVIOUS_LOG_FILE = "desktop.previous.log";
inline constexpr uintmax_t LOG_ROTATE_BYTES = 5242880;

// The validated health record answering on `port` (authenticated against
// `state` when given), or nullopt when nothing listens there. Raises
// PortConflict or core::LifecycleError.
std::optional<nlohmann::ordered_json> request_health(int port, const StateRecord* state = nullptr,
                                                     milliseconds timeout = milliseconds(500));

// The backend's build identity when it equals `expected`; BuildMismatch
// otherwise (also for any network or protocol failure).
build_identity::BuildIdentity request_build_identity(const StateRecord& state,
                                                     const build_identity::BuildIdentity& expected,
                                                     milliseconds timeout = milliseconds(500));

// False when nothing answers on the recorded port; true when the backend
// accepted the authenticated shutdown. Raises core::LifecycleError otherwise.
bool request_stop(const StateRecord& state);

// How this launcher starts a backend child.
struct Launch {
    std::string executable;     // started with --serve
    std::string resource_root;  // the child's working folder
    // The identity a reused or started backend must report. When computing it
    // failed, the message of that failure (acquisition then refuses).
    std::optional<build_identity::BuildIdentity> expected;
    // Called while waiting; raises to abandon the wait (an interrupt).
    std::function<void()> check_interrupt;
};

// The launcher's own expected identity for an installation, or nullopt when
// its build metadata is invalid.
std::optional<build_identity::BuildIdentity> expected_identity(const build_identity::Installation& installation);

struct Acquired {
    StateRecord state;
    // Set when this launcher started the backend (and so owns it).
    std::unique_ptr<core::ChildProcess> child;
};

// Reuses the folder's authenticated backend of the same build, or starts a
// new one and waits (up to `bootstrap_timeout`) for its authenticated
// listener. The folder must already be resolved; it is created when missing.
Acquired acquire_instance(const Launch& launch, const std::string& data_folder, int port,
                          milliseconds bootstrap_timeout = milliseconds(30000));

// Returns once the backend reports ready; raises core::LifecycleError when it
// stops, fails or cancels first. `on_status` receives every validated health
// record; `ready_budget` stops an owned backend and raises
// StartupWaitTimeout when it runs out.
void wait_ready(const StateRecord& state, core::ChildProcess* child = nullptr,
                const std::function<void(const nlohmann::ordered_json&)>& on_status = {},
                std::optional<milliseconds> ready_budget = std::nullopt,
                const std::function<void()>& check_interrupt = {});

// True when a backend was stopped and has gone; false when none was running
// (or another instance than `expected_instance` now owns the folder). Raises
// core::LifecycleError when one is still finishing.
bool stop_instance(const std::string& data_folder, milliseconds timeout = milliseconds(10000),
                   const std::optional<std::string>& expected_instance = std::nullopt);

// The seconds of a time-out in the shortest general number form (30, 0.5).
std::string seconds_text(milliseconds timeout);

}  // namespace qm::backend_acquisition
