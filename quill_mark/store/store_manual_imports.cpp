// The Store's manual-import methods: each forwards to the manual-import
// module, which takes the store lock and runs its own transactions.

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using nlohmann::json;

// Arguments stay raw JSON here, so a null or wrongly typed value is not rejected by this layer but
// travels on to the module. The store itself is passed along, which is how the module reaches the
// lock and the connection.
json Store::manual_import_create(const json& id, const json& filename, const json& total_bytes,
                                 const json& expected_epoch) {
    return manual_imports::create(*this, id, filename, total_bytes, expected_epoch);
}

// `data` is a view and is not copied here, so the caller must keep the bytes alive until the call
// returns. The four JSON arguments before it share one type, so the compiler won't notice if two
// are swapped.
json Store::manual_import_chunk(const json& id, const json& expected_revision, const json& offset, const json& sha256,
                                std::string_view data, const json& expected_epoch) {
    return manual_imports::append(*this, id, expected_revision, offset, sha256, data, expected_epoch);
}

json Store::manual_import_seal(const json& id, const json& expected_revision, const json& expected_epoch) {
    return manual_imports::request_seal(*this, id, expected_revision, expected_epoch);
}

json Store::manual_import_preflight(const json& id, const json& expected_revision, const json& source_sha256,
                                    const json& selection, const json& expected_epoch) {
    return manual_imports::request_preflight(*this, id, expected_revision, source_sha256, selection, expected_epoch);
}

// This call carries two separate revisions, `expected_revision` near the front and
// `expected_policy_revision` near the end. Both are plain JSON, so only their position tells them
// apart.
json Store::manual_import_start(const json& id, const json& expected_revision, const json& source_sha256,
                                const json& index_token, const json& selection, const json& purpose,
                                const json& expected_policy_revision, const json& expected_epoch) {
    return manual_imports::start(*this, id, expected_revision, source_sha256, index_token, selection, purpose,
                                 expected_policy_revision, expected_epoch);
}

json Store::manual_import_control(const json& id, const json& expected_revision, const json& action,
                                  const json& expected_epoch) {
    return manual_imports::control(*this, id, expected_revision, action, expected_epoch);
}

json Store::manual_import_job(const json& id) { return manual_imports::get(*this, id); }

// The order here is limit, then offset, the reverse of `manual_import_chunks`. Since both are
// JSON, a call of (50, 0) copied from one to the other still compiles but asks for a different
// page.
json Store::manual_import_list(const json& limit, const json& offset) {
    return manual_imports::listing(*this, limit, offset);
}

json Store::manual_import_chunks(const json& id, const json& offset, const json& limit) {
    return manual_imports::chunks(*this, id, offset, limit);
}

json Store::manual_import_claim(const json& id, const json& expected_epoch) {
    return manual_imports::claim(*this, id, expected_epoch);
}

// Unlike claim and interrupt, this takes no expected epoch; the job is named by `id` and `lease`
// alone. `check` and `progress` are handed on without a test for emptiness, and calling an empty
// `std::function` throws.
json Store::manual_import_work(const json& id, const json& lease, const std::function<void()>& check,
                               const std::function<void(const json&)>& progress) {
    return manual_imports::work(*this, id, lease, check, progress);
}

json Store::manual_import_interrupt(const json& id, const json& lease, const json& reason,
                                    const json& expected_epoch) {
    return manual_imports::interrupt(*this, id, lease, reason, expected_epoch);
}

json Store::manual_import_recover() { return manual_imports::recover(*this); }


}  // namespace qm::store
