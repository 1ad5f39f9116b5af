#pragma once
// The error kinds of the whole system. The HTTP layer maps each kind to its
// status in one place, so every module raises one of these.

#include <stdexcept>
#include <string>

namespace qm::core {

// Bad input: answered 400. Also stands for type and key errors.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stale or competing write: answered 409. Features derive their own kind.
class ConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read or report that cannot be answered now; carries its HTTP status
// (409 when the data changed or was replaced, 503 when busy or closing).
class ReportReadError : public std::runtime_error {
public:
    ReportReadError(const std::string& message, int status)
        : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// An actionable start or stop failure of the launcher.
class LifecycleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Invalid filters, statistic definitions or statistic requests (400).
class AnalyticsError : public ValueError {
public:
    using ValueError::ValueError;
};

}  // namespace qm::core
