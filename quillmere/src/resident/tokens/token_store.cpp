/*
 * Implements the file store's read, write and remove over one token file per key, runs any store's
 * calls on the blocking pool through coroutine wrappers, picks the resident's store from the
 * environment, and builds the texts that name stores. A read goes from the raw file bytes through
 * a UTF-8 check and trimming, so a missing file and a file of only whitespace both read as nothing
 * stored. The wrappers' lambdas capture the shared store pointer and copies of the key and value,
 * so all of them stay alive while the call runs on a pool thread.
 */
#include "resident/tokens/token_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/blocking.h"
#include "util/env.h"
#include "util/files.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/token_file.h"

namespace resident {

namespace {

// The whole file, none when it does not exist, or the system's error text.
util::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not a failure but an empty optional; only other errno values fail.
        if (errno == ENOENT) return std::nullopt;
        return util::fail(util::os_error(errno));
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int error = errno;
            ::close(fd);
            return util::fail(util::os_error(error));
        }
        // Zero bytes marks the end of the file; an empty file leaves bytes empty, which read then
        // treats as nothing stored.
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

util::Result<std::optional<std::string>> FileStore::read(const std::string& key) const {
    auto bytes = read_whole_file(util::token_file(folder_, key));
    // The lower-level error text is wrapped so that every read failure names the token file.
    if (!bytes) return util::fail(fmt::format("could not read the token file: {}", bytes.error()));
    if (!*bytes) return std::nullopt;
    // Bytes that aren't UTF-8 fail instead of reading as none, so a damaged file is reported
    // rather than passing as an absent token.
    if (!util::is_valid_utf8(**bytes)) {
        return util::fail("could not read the token file: it isn't valid UTF-8 text");
    }
    std::string token = util::trim(**bytes);
    // A file holding only whitespace counts as nothing stored, the same as a missing file.
    if (token.empty()) return std::nullopt;
    return token;
}

util::Result<void> FileStore::write(const std::string& key, std::string_view value) const {
    auto written = util::write_atomic(util::token_file(folder_, key), value);
    if (!written) return util::fail(fmt::format("could not write the token file: {}", written.error()));
    return {};
}

void FileStore::remove(const std::string& key) const {
    std::error_code ignored;
    // Errors, a missing file included, land in ignored, which keeps the rule that remove reports
    // nothing.
    std::filesystem::remove(util::token_file(folder_, key), ignored);
}

Task<util::Result<std::optional<std::string>>> read_token(std::shared_ptr<const TokenStore> store, std::string key) {
    auto call = [store, key] { return store->read(key); };
    // The store call runs on the blocking pool, and the coroutine resumes with its result.
    auto found = co_await util::run_blocking(std::move(call));
    co_return found;
}

Task<util::Result<void>> write_token(std::shared_ptr<const TokenStore> store, std::string key, std::string value) {
    auto call = [store, key, value] { return store->write(key, value); };
    auto written = co_await util::run_blocking(std::move(call));
    co_return written;
}

Task<void> remove_token(std::shared_ptr<const TokenStore> store, std::string key) {
    auto call = [store, key] { store->remove(key); };
    co_await util::run_blocking(std::move(call));
}

std::unique_ptr<TokenStore> choose_token_store() {
    // Only the exact text "file" picks the file store; an unset variable or any other text gives
    // the keychain.
    if (util::env_var("QUILLMERE_TOKEN_STORE") == file_store_name) {
        auto folder = util::data_dir() / "tokens";
        // Best effort: when the folder cannot be made, the first write says so.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // replace sets the folder to owner read, write and search only, dropping any group or
        // other bits a folder that already existed had.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
        return std::make_unique<FileStore>(std::move(folder));
    }
    return std::make_unique<KeychainStore>();
}

std::string store_label(std::string_view store_name) {
    if (store_name == file_store_name) return "the file store";
    if (store_name == keychain_store_name) return "the keychain";
    return fmt::format("the {} store", store_name);
}

std::string store_of(const util::Json& record) {
    std::string store = util::json_str(record, "store");
    // A record whose "store" is missing or empty counts as signed in with the keychain.
    return store.empty() ? std::string(keychain_store_name) : store;
}

std::string store_mismatch(std::string_view grant_store, std::string_view this_store) {
    return fmt::format("signed in with {}; this program uses {}", store_label(grant_store), store_label(this_store));
}

}  // namespace resident
