#pragma once
// A data folder whose user database the store refuses: a live database with
// its own hands, a managed backup of an earlier state and, for a restore
// recovery, the restore marker an interrupted restore leaves.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/service/data_folder.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"
#include "quill_mark/store/store.hpp"
#include "support/shared_fixture.hpp"
#include "support/stars_hands.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

// Read as immutable, so that no work file appears beside the database.
inline std::vector<std::string> stored_digests(const std::string& path) {
    core::Connection db(core::file_uri(path, "mode=ro&immutable=1"), core::OpenOptions{.read_only = true, .create = false, .uri = true});
    std::vector<std::string> digests;
    auto select = db.prepare("SELECT digest FROM hands ORDER BY digest");
    while (select.step()) digests.push_back(select.column_text(0));
    return digests;
}

struct RecoveryFolder {
    TempDir dir;
    std::string root = std::filesystem::canonical(dir.path()).string();
    std::string db = root + "/hands.sqlite3";
    std::string backups = root + "/backups";
    std::string backup;                     // file name of the managed backup
    std::vector<std::string> backup_hands;  // digests of the backup's hands

    // `kept` hands go into the backup (after `before_backup` has run on the
    // live store); the live database then gets one more.
    explicit RecoveryFolder(int kept = 3, const std::function<void(store::Store&)>& before_backup = {}) {
        store::Store live(db);
        for (int i = 0; i < kept; ++i) live.import_text(stars_fold_hand(std::to_string(7000 + i)));
        if (before_backup) before_backup(live);
        recovery_manager::RecoveryManager manager(root);
        backup = manager.backup(live, "user")["filename"].get<std::string>();
        live.import_text(stars_fold_hand("7999"));
        live.close();
        backup_hands = stored_digests(backups + "/" + backup);
    }

    // The same files in a fresh folder (new inodes, so nothing is shared).
    explicit RecoveryFolder(const RecoveryFolder* model) : backup(model->backup), backup_hands(model->backup_hands) {
        std::filesystem::copy_file(model->db, db);
        std::filesystem::create_directory(backups);
        std::filesystem::copy(model->backups, backups);
    }

    std::string backup_path() const { return backups + "/" + backup; }

    // The marker an interrupted restore leaves, naming the backup.
    void write_marker() const {
        const nlohmann::json marker = {{"product", "Quillmark"},
                                       {"database", db},
                                       {"created_at", "2026-12-16T10:00:00+00:00"},
                                       {"recovery_backup", backup},
                                       {"recovery_directory", backups}};
        std::ofstream(db + ".restore-state.json", std::ios::binary) << core::canonical_json(marker);
    }

    std::string job_folder(const nlohmann::json& preview) const {
        return root + "/.restore-recovery/" + preview["job_id"].get<std::string>();
    }
};

// A restore killed during its copy leaves its marker beside the user
// database of `folder`; the recovery backup it names holds the `kept` hands
// the database had (their digests are returned). `prepared` is a scratch
// path for the copy being restored.
inline std::vector<std::string> killed_restore(const std::string& folder, const std::string& prepared, int kept) {
    data_folder::create_data_folder(folder);
    const std::string db = std::filesystem::canonical(folder).string() + "/hands.sqlite3";
    {
        store::Store copy(prepared);
        for (int i = 0; i < 300; ++i) copy.import_text(stars_fold_hand(std::to_string(6000 + i)));
        copy.close();
        store::Store live(db);
        for (int i = 0; i < kept; ++i) live.import_text(stars_fold_hand(std::to_string(4000 + i)));
        live.close();
    }
    const auto before = stored_digests(db);
    const pid_t child = fork_until_ready([&](int ready) {
        store::Store live(db);
        live.restore_database(prepared, std::filesystem::canonical(folder).string() + "/backups", live.database_epoch,
                              live.revision, std::nullopt, nullptr, [&](const std::string&, int, int) {
                                  signal_ready(ready);
                                  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
                              });
    });
    EXPECT_GT(child, 0);
    EXPECT_TRUE(kill_and_reap(child));
    EXPECT_TRUE(std::filesystem::exists(db + ".restore-state.json"));
    return before;
}

}  // namespace qm::testing
