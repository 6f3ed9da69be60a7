/*
 * Exercises the token storage that resident::choose_token_store picks from QUILLMERE_TOKEN_STORE:
 * a file store under the home's "tokens" folder and, when libsecret is built in off Apple
 * platforms, a keyring store. Every test runs inside a TempHome, so the folders and files it makes
 * are kept apart from the real home. The file tests cover the names util::token_file gives, the
 * permissions of folder and files, replacing a token through a temporary sibling, trimming on read
 * and the failure sentences. The keyring tests compare the store's view with what another program
 * sees through a schema that matches on attributes alone, and StoreNames covers labels and the
 * store named in a record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "resident/tokens/token_store.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/token_file.h"

#if defined(QUILLMERE_HAVE_LIBSECRET) && !defined(__APPLE__)
#include <libsecret/secret.h>
#endif

namespace fs = std::filesystem;
using testing::StartsWith;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::write_file;

namespace {

// Keeps the setuid, setgid and sticky bits as well as the rwx bits, so an expected 0700 also fails
// if any extra bit is set; stat follows symlinks, and a failed stat gives 0, which equals no
// expected mode.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A read result as one comparable text: "token: …", "none" or "error: …".
std::string shown(const util::Result<std::optional<std::string>>& read) {
    // The Result is tested before the optional because **read is only valid when both hold a
    // value; an error never reaches the optional.
    if (!read) return "error: " + read.error();
    return *read ? "token: " + **read : "none";
}

// A file store on the "tokens" folder, chosen as the resident chooses it.
std::unique_ptr<resident::TokenStore> file_store() {
    // The variable only has to hold while choose_token_store runs, which is also when the "tokens"
    // folder is made; the returned store keeps working afterwards, and the caller's TempHome
    // decides where that folder lies.
    ScopedEnv store("QUILLMERE_TOKEN_STORE", "file");
    return resident::choose_token_store();
}

}  // namespace

// The cases show the mapping: each character outside letters, digits, '.' and '-' becomes one "_",
// a multi-byte UTF-8 character counting once, and ".token" is appended; for example "H:8443 t1"
// turns ':' and ' ' into "_" and gives "H_8443_t1.token", while an empty key gives just ".token".
TEST(TokenFile, NamesAFilePerKey) {
    struct Case { std::string key, file; };
    const Case cases[] = {
        {"H:8443 t1", "H_8443_t1.token"},
        {"site.example personal", "site.example_personal.token"},
        {"caf\xC3\xA9 t-1", "caf__t-1.token"},     // é is two bytes, one "_"
        {"\xE6\x97\xA5\xF0\x9F\x98\x80", "__.token"},  // a 3-byte and a 4-byte character
        {"../up/..", ".._up_...token"},               // never leaves the folder
        {"", ".token"},
    };
    for (const auto& c : cases) {
        // Streaming the key names the failing case, since the paths alone may not show which input
        // produced them.
        EXPECT_EQ(util::token_file("/f", c.key), fs::path("/f") / c.file) << c.key;
    }
}

// The cases show that an unset or empty value falls back to the keychain, that surrounding
// whitespace is trimmed (" file\n"), and that the match is case-sensitive ("File") and exact
// ("files").
TEST(ChooseTokenStore, OnlyTheExactWordFileChoosesFiles) {
    struct Case { std::optional<std::string> value; std::string_view name; };
    const Case cases[] = {
        {std::nullopt, "keychain"}, {"", "keychain"},  {"file", "file"},     {" file\n", "file"},
        {"File", "keychain"},       {"files", "keychain"}, {"keychain", "keychain"},
    };
    for (const auto& c : cases) {
        // A fresh home for every case, so the fs::exists check below sees only a folder made by
        // this case's choice; the folder must appear exactly when the file store is chosen.
        TempHome home;
        ScopedEnv store("QUILLMERE_TOKEN_STORE", c.value);
        auto chosen = resident::choose_token_store();
        EXPECT_EQ(chosen->name(), c.name) << c.value.value_or("(unset)");
        EXPECT_EQ(fs::exists(home.file("tokens")), c.name == "file") << c.value.value_or("(unset)");
    }
}

TEST(ChooseTokenStore, MakesTheTokensFolderPrivate) {
    TempHome home;
    // The reference dynamic_cast throws std::bad_cast if the chosen store isn't a FileStore,
    // failing the test instead of reading a wrong object.
    EXPECT_EQ(dynamic_cast<resident::FileStore&>(*file_store()).folder(), home.file("tokens"));
    EXPECT_EQ(mode_of(home.file("tokens")), 0700u);

    // A folder left open by someone else is closed again at the next start.
    fs::permissions(home.file("tokens"), fs::perms::all, fs::perm_options::replace);
    file_store();
    EXPECT_EQ(mode_of(home.file("tokens")), 0700u);
}

TEST(FileStore, WritesReadsReplacesAndDeletes) {
    TempHome home;
    auto store = file_store();
    const std::string key = "H:8443 t1";
    // Spelled out by hand with the same mapping NamesAFilePerKey checks, so the test sees the
    // exact file on disk.
    const fs::path file = home.file("tokens") / "H_8443_t1.token";

    EXPECT_EQ(shown(store->read(key)), "none");
    ASSERT_TRUE(store->write(key, "rt-1"));
    // The file holds the token byte for byte and, as the next line checks, is readable only by its
    // owner (0600).
    EXPECT_EQ(testing_support::read_file(file), "rt-1");  // no newline added
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(shown(store->read(key)), "token: rt-1");

    ASSERT_TRUE(store->write(key, "rt-2"));
    EXPECT_EQ(shown(store->read(key)), "token: rt-2");
    EXPECT_EQ(shown(store->read("H:8443 t2")), "none");
    // Only the token file is left: the temporary sibling was renamed away.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.file("tokens")), fs::directory_iterator()), 1);

    store->remove(key);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(shown(store->read(key)), "none");
    store->remove(key);  // a missing token is no failure
}

// Built directly on the home folder rather than "tokens"; the same file is rewritten for each
// case, so every read sees only that case's content.
TEST(FileStore, ReadsWhatIsInTheFile) {
    TempHome home;
    resident::FileStore store(home.path());
    struct Case { std::string content, read; };
    const Case cases[] = {
        {"rt-1\n", "token: rt-1"},
        {"  rt 2\r\n", "token: rt 2"},
        {" \n\t\n", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) {
        write_file(util::token_file(home.path(), "k"), c.content);
        // Reading trims surrounding whitespace including "\r\n" but keeps inner spaces, and a file
        // holding only whitespace or nothing reads as no token rather than as an empty token.
        EXPECT_EQ(shown(store.read("k")), c.read) << c.content;
    }
}

TEST(FileStore, ReadFailuresAreSentences) {
    TempHome home;
    resident::FileStore store(home.path());
    // Bytes that aren't valid UTF-8 make the read fail; only the prefix of its message is fixed,
    // the rest is left open.
    write_file(util::token_file(home.path(), "binary"), "rt\xff\xfe");
    fs::create_directory(util::token_file(home.path(), "folder"));

    EXPECT_THAT(shown(store.read("binary")), StartsWith("error: could not read the token file: "));
    // A folder sitting where the token file should be gives the prefix followed by the system's
    // text for that error.
    EXPECT_EQ(shown(store.read("folder")), "error: could not read the token file: Is a directory");
}

TEST(FileStore, UnusableFolderFailsWithASentence) {
    TempHome home;
    write_file(home.file("plain"), "x");
    // The store's folder lies beneath a regular file, so it can never be created and every file
    // operation under it fails.
    resident::FileStore store(home.file("plain") / "tokens");

    auto written = store.write("k", "rt");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("could not write the token file: "));
    // The write error must carry a reason after its prefix, not the bare prefix alone.
    EXPECT_GT(written.error().size(), std::string_view("could not write the token file: ").size());
    EXPECT_EQ(shown(store.read("k")), "error: could not read the token file: Not a directory");
    // Removing under an unusable folder has no result to check here; the call only has to return
    // normally.
    store.remove("k");
}

TEST(StoreNames, LabelsRecordsAndMismatch) {
    // "keychain" has its own wording; any other name, known or not, becomes "the <name> store".
    EXPECT_EQ(resident::store_label("file"), "the file store");
    EXPECT_EQ(resident::store_label("keychain"), "the keychain");
    EXPECT_EQ(resident::store_label("vault"), "the vault store");

    struct Case { const char* record; std::string store; };
    const Case cases[] = {
        {R"({})", "keychain"},        {R"({"store":""})", "keychain"}, {R"({"store":7})", "keychain"},
        {R"({"store":"file"})", "file"}, {R"({"store":"vault"})", "vault"}, {R"([])", "keychain"},
    };
    // store_of takes "store" only when it is a non-empty string and falls back to "keychain"
    // otherwise, including for a record that isn't an object; each literal is valid JSON, so the
    // dereference holds.
    for (const auto& c : cases) EXPECT_EQ(resident::store_of(*util::parse_json(c.record)), c.store) << c.record;

    // The record's store is named first and the program's own store second, both through
    // store_label.
    EXPECT_EQ(resident::store_mismatch("file", "keychain"), "signed in with the file store; this program uses the keychain");
    EXPECT_EQ(resident::store_mismatch("vault", "file"), "signed in with the vault store; this program uses the file store");
}

#if defined(QUILLMERE_HAVE_LIBSECRET) && !defined(__APPLE__)

namespace {

// Another program's view of the keyring: items found by their attributes alone.
const SecretSchema* plain_schema() {
    // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name, so items are found by
    // "service" and "account" alone, whichever schema wrote them; the entry with nullptr ends the
    // attribute list, and static keeps the returned pointer valid.
    static const SecretSchema schema = {
        "org.example.Other",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// The text of the item stored under the key, as another program sees it.
std::optional<std::string> item_text(const std::string& key) {
    // The attribute pairs end with nullptr; the test's checks need KeychainStore's items to carry
    // these two attributes, "service" set to "Quillmere" and "account" set to the key, and a null
    // result means no such item.
    gchar* text = secret_password_lookup_sync(plain_schema(), nullptr, nullptr, "service", "Quillmere", "account",
                                              key.c_str(), nullptr);
    if (!text) return std::nullopt;
    std::string out = text;
    // The text is copied before it is freed, and it is freed with secret_password_free because
    // libsecret allocated it.
    secret_password_free(text);
    return out;
}

// Stores bytes that aren't valid UTF-8 under the given key, with "binary" as the item's label, so
// the store's read can be checked against an item that isn't text; the value is released once
// stored, and passing nullptr for the error keeps only success or failure.
bool store_item_bytes(const std::string& key, std::string_view bytes) {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    gboolean ok = secret_password_store_binary_sync(plain_schema(), SECRET_COLLECTION_DEFAULT, "binary", value,
                                                    nullptr, nullptr, "service", "Quillmere", "account",
                                                    key.c_str(), nullptr);
    secret_value_unref(value);
    return ok;
}

}  // namespace

// Runs only inside a private session bus with its own unlocked keyring (the
// CTest entry "keyring" sets that up), never against a person's own keyring.
TEST(KeychainStore, WritesReadsReplacesAndDeletesKeyringItems) {
    // Skipping unless QUILLMERE_TEST_KEYRING is set keeps the test away from any keyring but the
    // private one.
    if (!std::getenv("QUILLMERE_TEST_KEYRING")) GTEST_SKIP() << "needs a private Secret Service: run ctest -L keyring";
    resident::KeychainStore store;
    const std::string key = "site.example:8443 t1";

    EXPECT_EQ(shown(store.read(key)), "none");
    // Comparing with a default util::Result<void> means the write succeeded.
    ASSERT_EQ(store.write(key, "rt-1"), util::Result<void>());
    EXPECT_EQ(shown(store.read(key)), "token: rt-1");
    EXPECT_EQ(item_text(key), "rt-1");

    // Unlike the file store, the keychain keeps a token's whitespace exactly, as the next read
    // shows.
    ASSERT_EQ(store.write(key, " rt-2\n"), util::Result<void>());
    EXPECT_EQ(shown(store.read(key)), "token:  rt-2\n");  // kept as stored, no trimming
    EXPECT_EQ(shown(store.read("site.example:8443 t2")), "none");

    store.remove(key);
    EXPECT_EQ(shown(store.read(key)), "none");
    EXPECT_EQ(item_text(key), std::nullopt);
    store.remove(key);

    ASSERT_TRUE(store_item_bytes("binary", "rt\xff"));
    // The item written by store_item_bytes holds bytes that aren't valid UTF-8, and reading it
    // fails with a sentence rather than returning the bytes.
    EXPECT_EQ(shown(store.read("binary")), "error: the keychain item isn't text");
    store.remove("binary");
}

TEST(KeychainStoreUnreachable, FailsWithSentences) {
    // The opposite guard to the test above: this one runs only where the private keyring isn't set
    // up.
    if (std::getenv("QUILLMERE_TEST_KEYRING")) GTEST_SKIP() << "runs outside the private session bus";
    // Points the session bus at a socket path that doesn't exist, so every keyring call fails to
    // connect and each operation's failure sentence can be checked.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    resident::KeychainStore store;

    EXPECT_THAT(shown(store.read("site.example t1")), StartsWith("error: the keychain refused the read: "));
    auto written = store.write("site.example t1", "rt");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("could not write to the keychain: "));
    // Removing while the keyring is unreachable has no result to check; it only has to return
    // normally.
    store.remove("site.example t1");
}

#endif
