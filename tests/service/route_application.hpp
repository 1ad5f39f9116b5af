#pragma once
// Two real stores in a private folder behind the application surface the
// routes use; the dataset switch, restore and closing flags are set by the
// tests themselves.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/service/server_routes.hpp"
#include "quill_mark/storage/queries/report_executor.hpp"
#include "quill_mark/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

class RouteApp : public server::RouteApplication {
public:
    RouteApp() {
        stores_["user"] = std::make_unique<store::Store>(dir_.file("hands.sqlite3"));
        stores_["demo"] = std::make_unique<store::Store>(dir_.file("demo.sqlite3"));
        watcher_ = std::make_unique<folder_watcher::FolderWatcher>(*stores_["user"]);
    }
    ~RouteApp() override {
        watcher_.reset();
        for (auto& [name, store] : stores_) store->close();
    }

    core::SharedRecursiveMutex& switch_lock() override { return switch_lock_; }
    std::string dataset() override {
        std::shared_lock guard(switch_lock_);
        return dataset_;
    }
    int64_t dataset_generation() override {
        std::shared_lock guard(switch_lock_);
        ++generation_reads;
        return generation_;
    }
    store::Store& store() override { return store_for(dataset()); }
    store::Store& store_for(const std::string& dataset) override { return *stores_.at(dataset); }
    void set_dataset(const std::string& dataset) override {
        if (dataset != "user" && dataset != "demo") throw core::ValueError("Choose user or demo dataset");
        switch_requests += 1;
        std::lock_guard guard(switch_lock_);
        if (dataset == dataset_) return;
        dataset_ = dataset;
        ++generation_;
    }
    bool closing() override { return closing_flag; }
    bool restoring() override { return restoring_flag; }
    nlohmann::ordered_json status() override {
        std::lock_guard guard(switch_lock_);
        return {{"dataset", dataset_}, {"dataset_generation", generation_}, {"database_epoch", store().database_epoch}};
    }

    folder_watcher::FolderWatcher& watcher() override { return *watcher_; }

    std::atomic<bool> closing_flag{false};
    std::atomic<bool> restoring_flag{false};
    // How often a road has read the selection generation (admission reads it first).
    std::atomic<int> generation_reads{0};
    // Dataset switches asked for, counted before they take the lock.
    std::atomic<int> switch_requests{0};

private:
    TempDir dir_;
    core::SharedRecursiveMutex switch_lock_;
    std::map<std::string, std::unique_ptr<store::Store>> stores_;
    std::unique_ptr<folder_watcher::FolderWatcher> watcher_;
    std::string dataset_ = "user";
    int64_t generation_ = 0;
};

// A route application with a real report executor, so identical concurrent
// reports share one run as they do in the service.
class SharingApp : public RouteApp {
public:
    qm::report_executor::ReportExecutor* report_executor() override { return &executor; }
    qm::report_executor::ReportExecutor executor;
};

}  // namespace qm::testing
