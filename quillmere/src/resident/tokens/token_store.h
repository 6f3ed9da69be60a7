#pragma once
// Where the resident keeps each space's refresh token, outside the state
// file: the system keychain or one private file per token.
//
// Store calls are short blocking calls (a keychain round trip, a small file
// read or write); the stores keep no lock and may be called from several
// threads at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "resident/state/signals.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

inline constexpr std::string_view keychain_store_name = "keychain";
inline constexpr std::string_view file_store_name = "file";

class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The text stored under the key; none when nothing is stored there.
    virtual util::Result<std::optional<std::string>> read(const std::string& key) const = 0;
    // Stores the text under the key, replacing what was there.
    virtual util::Result<void> write(const std::string& key, std::string_view value) const = 0;
    // Removes what is stored under the key; failures, a missing item
    // included, are ignored.
    virtual void remove(const std::string& key) const = 0;
    // "keychain" or "file": named in logs, the status and each grant's "store".
    virtual std::string_view name() const = 0;
};

// Generic-password items of the system keychain, service "Quillmere",
// account the key. On Linux: the desktop's keyring through the Secret
// Service, with the same two attributes.
class KeychainStore final : public TokenStore {
public:
    util::Result<std::optional<std::string>> read(const std::string& key) const override;
    util::Result<void> write(const std::string& key, std::string_view value) const override;
    void remove(const std::string& key) const override;
    std::string_view name() const override { return keychain_store_name; }
};

// One file per key in a folder only the user can enter; each file is
// written whole (mode 0600) and moved into place with one rename.
class FileStore final : public TokenStore {
public:
    explicit FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    util::Result<std::optional<std::string>> read(const std::string& key) const override;
    util::Result<void> write(const std::string& key, std::string_view value) const override;
    void remove(const std::string& key) const override;
    std::string_view name() const override { return file_store_name; }

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// The store's calls as the resident makes them: on the blocking pool, never
// on a thread that serves tasks, since a keychain may wait for the person to
// unlock it and a file store for the disk.
Task<util::Result<std::optional<std::string>>> read_token(std::shared_ptr<const TokenStore> store, std::string key);
Task<util::Result<void>> write_token(std::shared_ptr<const TokenStore> store, std::string key, std::string value);
Task<void> remove_token(std::shared_ptr<const TokenStore> store, std::string key);

// The resident's one store, chosen at start-up: the file store on "tokens"
// in the data folder when QUILLMERE_TOKEN_STORE is exactly "file", else the
// keychain. There is no fallback from one store to the other.
std::unique_ptr<TokenStore> choose_token_store();

// The store name as people read it: "the file store", "the keychain",
// "the {name} store".
std::string store_label(std::string_view store_name);

// The store a grant (or any record) was signed in with: its "store" when that
// is a non-empty text, else "keychain".
std::string store_of(const util::Json& record);

// "signed in with {}; this program uses {}" with the labels of both stores.
std::string store_mismatch(std::string_view grant_store, std::string_view this_store);

}  // namespace resident
