// KeychainStore: the macOS keychain, or on Linux the desktop's keyring
// through the Secret Service. A build with neither refuses every call.

#include "resident/tokens/token_store.h"

#include <fmt/format.h>

#include "util/text.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstring>
#include <type_traits>
#elif defined(QUILLMERE_HAVE_LIBSECRET)
#include <dlfcn.h>
#include <libsecret/secret.h>
#endif

namespace resident {

namespace {

// The service attribute given with the account (the token's key) on the Secret Service path; the
// two together name one item.
constexpr const char* service_name = "Quillmere";

// A read failure carries only this message, never a value.
util::Result<std::optional<std::string>> refused_read(std::string_view reason) {
    return util::fail(fmt::format("the keychain refused the read: {}", reason));
}

// The write counterpart of refused_read.
util::Result<void> refused_write(std::string_view reason) {
    return util::fail(fmt::format("could not write to the keychain: {}", reason));
}

#if defined(__APPLE__) || defined(QUILLMERE_HAVE_LIBSECRET)
// The item's bytes as the token, or the failure for bytes that are not text.
util::Result<std::optional<std::string>> token_text(std::string bytes) {
    // A token must be valid UTF-8 to be used as text, so other bytes become a read failure rather
    // than a garbled token; an empty item passes as an empty string.
    if (!util::is_valid_utf8(bytes)) return util::fail("the keychain item isn't text");
    return bytes;
}
#endif

}  // namespace

#if defined(__APPLE__)

namespace {

// Statuses the SecItem calls are compared against: not-found means an absent token rather than a
// failure, duplicate turns a write into an update, and bad_parameter is the status used when a
// string or dictionary could not be made.
constexpr OSStatus item_not_found = -25300;  // errSecItemNotFound
constexpr OSStatus duplicate_item = -25299;  // errSecDuplicateItem
constexpr OSStatus bad_parameter = -50;      // errSecParam

// Deleter for CfOwned; it accepts null, so the result of a Create call can be wrapped before it is
// checked.
struct CfReleaser {
    void operator()(CFTypeRef object) const {
        if (object) CFRelease(object);
    }
};
// A Core Foundation object released at the end of its owner's scope.
template <class Ref>
using CfOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CfReleaser>;

// Sizes the buffer for the worst-case UTF-8 length plus the terminator, then trims at the first
// NUL because that maximum usually exceeds the text. Gives an empty string when conversion fails.
std::string utf8_of(CFStringRef text) {
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Falls back to "error code N" when the system has no message or it cannot be converted, so the
// reason is never empty.
std::string status_message(OSStatus status) {
    CfOwned<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    std::string text = message ? utf8_of(message.get()) : std::string();
    return text.empty() ? fmt::format("error code {}", status) : text;
}

// The CFType callbacks make the dictionary retain its keys and values, so callers may release what
// they put in. Null when allocation fails.
CfOwned<CFMutableDictionaryRef> new_dictionary() {
    return CfOwned<CFMutableDictionaryRef>(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// The three attributes that name a token's item and nothing else, so the
// item gets the keychain's defaults for the rest. None when the key cannot
// be made a string.
CfOwned<CFMutableDictionaryRef> item_query(const std::string& key) {
    // Key bytes that are not valid UTF-8 give a null string, and then no query.
    CfOwned<CFStringRef> account(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(key.data()),
                                                         static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8,
                                                         false));
    auto query = new_dictionary();
    // Whichever of the two was made is released on this return by its owner.
    if (!account || !query) return nullptr;
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, CFSTR("Quillmere"));
    CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
    return query;
}

}  // namespace

// status starts as bad_parameter, so a key that could not become a query reports a failure rather
// than an absent token.
util::Result<std::optional<std::string>> KeychainStore::read(const std::string& key) const {
    auto query = item_query(key);
    CFTypeRef found = nullptr;
    OSStatus status = bad_parameter;
    if (query) {
        // Asks the match to copy out the item's bytes.
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        status = SecItemCopyMatching(query.get(), &found);
    }
    // Taking ownership before any return releases the copied result on every path.
    CfOwned<CFTypeRef> result(found);
    if (status == item_not_found) return std::nullopt;
    // A success that returned no CFData is treated as a bad parameter.
    if (status == 0 && (!found || CFGetTypeID(found) != CFDataGetTypeID())) status = bad_parameter;
    if (status != 0) return refused_read(fmt::format("{} (OSStatus {})", status_message(status), status));
    auto data = static_cast<CFDataRef>(found);
    auto length = static_cast<std::size_t>(CFDataGetLength(data));
    std::string bytes(length, '\0');
    // Copies only when there are bytes to copy.
    if (length > 0) std::memcpy(bytes.data(), CFDataGetBytePtr(data), length);
    return token_text(std::move(bytes));
}

// SecItemAdd is tried first with the query plus the data. If an item with the same three
// attributes exists, only its data is updated through the unmodified query, so that item's other
// attributes stay as they were. For example, a second sign-in to the same space takes the
// duplicate branch.
util::Result<void> KeychainStore::write(const std::string& key, std::string_view value) const {
    auto query = item_query(key);
    CfOwned<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                         static_cast<CFIndex>(value.size())));
    // A copy, so the data goes into the item while the query stays a pure match for SecItemUpdate.
    auto item = query ? CfOwned<CFMutableDictionaryRef>(CFDictionaryCreateMutableCopy(nullptr, 0, query.get()))
                      : nullptr;
    auto change = new_dictionary();
    OSStatus status = bad_parameter;
    if (data && item && change) {
        CFDictionarySetValue(item.get(), kSecValueData, data.get());
        status = SecItemAdd(item.get(), nullptr);
        if (status == duplicate_item) {
            CFDictionarySetValue(change.get(), kSecValueData, data.get());
            status = SecItemUpdate(query.get(), change.get());
        }
    }
    // Any non-zero status left here becomes the failure, including bad_parameter when a Core
    // Foundation object could not be made.
    if (status != 0) return refused_write(status_message(status));
    return {};
}

void KeychainStore::remove(const std::string& key) const {
    // The delete status is not inspected, so the caller sees a key with no item the same as one
    // that was removed.
    if (auto query = item_query(key)) SecItemDelete(query.get());
}

#elif defined(QUILLMERE_HAVE_LIBSECRET)

namespace {

// libsecret is opened on first use rather than linked: it brings GLib, GIO
// and their own libraries, whose loading would slow every start of the
// program, while most runs (the hook above all) never touch the keyring.
struct Libsecret {
    // Pointer types taken from libsecret's own declarations, so calls through them are checked
    // against the real signatures.
    decltype(&secret_password_lookup_binary_sync) lookup_binary_sync;
    decltype(&secret_password_store_binary_sync) store_binary_sync;
    decltype(&secret_password_clear_sync) clear_sync;
    decltype(&secret_value_new) value_new;
    decltype(&secret_value_get) value_get;
    decltype(&secret_value_unref) value_unref;
    decltype(&g_error_free) error_free;
};

template <class F>
bool bind(void* library, const char* name, F& function) {
    // A missing symbol yields null and false.
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

util::Result<Libsecret> open_libsecret() {
    // RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than in
    // the middle of a call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return util::fail(fmt::format("the Secret Service library could not be loaded: {}", ::dlerror()));
    Libsecret lib{};
    // g_error_free is found among the library's own dependencies.
    const bool complete = bind(library, "secret_password_lookup_binary_sync", lib.lookup_binary_sync) &&
                          bind(library, "secret_password_store_binary_sync", lib.store_binary_sync) &&
                          bind(library, "secret_password_clear_sync", lib.clear_sync) &&
                          bind(library, "secret_value_new", lib.value_new) &&
                          bind(library, "secret_value_get", lib.value_get) &&
                          bind(library, "secret_value_unref", lib.value_unref) &&
                          bind(library, "g_error_free", lib.error_free);
    // The && chain stops at the first symbol that is not found.
    if (!complete) return util::fail("the Secret Service library lacks a function Quillmere needs");
    return lib;
}

// Opened once per process; the library stays loaded.
const util::Result<Libsecret>& libsecret() {
    // A function-local static is initialised once, even under concurrent first calls. A failed
    // load is kept as well, so later calls return the same error without loading again.
    static const util::Result<Libsecret> loaded = open_libsecret();
    return loaded;
}

// Items are found by "service" and "account" alone, whichever program stored
// them, as on the macOS keychain.
const SecretSchema* token_schema() {
    // The attribute list ends with a null name, as libsecret requires;
    // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name stored with an item.
    static const SecretSchema schema = {
        "org.quillmere.Token",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// D-Bus carries only valid UTF-8 strings; libsecret aborts on anything else.
constexpr std::string_view key_not_text = "the key isn't text";

// The error's message; the error is freed.
std::string take_message(const Libsecret& lib, GError* error) {
    // The message is copied before the error is freed; a null error (a store that reported failure
    // without one) gives "unknown error".
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) lib.error_free(error);
    return text;
}

}  // namespace

util::Result<std::optional<std::string>> KeychainStore::read(const std::string& key) const {
    // The key is checked before the library is loaded. The attribute pairs passed to the lookup
    // end with nullptr, as the varargs list requires.
    if (!util::is_valid_utf8(key)) return refused_read(key_not_text);
    const auto& lib = libsecret();
    if (!lib) return refused_read(lib.error());
    GError* error = nullptr;
    SecretValue* value = lib->lookup_binary_sync(token_schema(), nullptr, &error, "service", service_name, "account",
                                                 key.c_str(), nullptr);
    // An error wins even when a value also came back; that value is released first.
    if (error) {
        if (value) lib->value_unref(value);
        return refused_read(take_message(*lib, error));
    }
    // No error and no value means there is no such item: an absent token, not a failure.
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = lib->value_get(value, &length);
    // Copied by length rather than up to a NUL, and the value is released before the text check.
    std::string text = bytes ? std::string(bytes, length) : std::string();
    lib->value_unref(value);
    return token_text(std::move(text));
}

util::Result<void> KeychainStore::write(const std::string& key, std::string_view value) const {
    if (!util::is_valid_utf8(key)) return refused_write(key_not_text);
    const auto& lib = libsecret();
    if (!lib) return refused_write(lib.error());
    // The token is wrapped as a text/plain secret. The label, the service name followed by the
    // key, is what keyring tools display.
    SecretValue* secret = lib->value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    std::string label = fmt::format("{} {}", service_name, key);
    GError* error = nullptr;
    // Storing replaces an item with the same attributes.
    gboolean stored = lib->store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                             nullptr, &error, "service", service_name, "account", key.c_str(),
                                             nullptr);
    // Released before the result is looked at, so this happens on both paths.
    lib->value_unref(secret);
    // A false return or a set error both count as failure; take_message copes with a null error.
    if (!stored || error) return refused_write(take_message(*lib, error));
    return {};
}

// Silent on every failure: a key that is not text, a library that will not load and a keyring
// error all return without effect or report.
void KeychainStore::remove(const std::string& key) const {
    if (!util::is_valid_utf8(key)) return;
    const auto& lib = libsecret();
    if (!lib) return;
    GError* error = nullptr;
    lib->clear_sync(token_schema(), nullptr, &error, "service", service_name, "account", key.c_str(), nullptr);
    if (error) lib->error_free(error);
}

#else

namespace {

// The failure for builds with neither backend; it points to the file store setting.
constexpr std::string_view no_keychain =
    "this build of Quillmere has no keychain support (set QUILLMERE_TOKEN_STORE=file to keep tokens in files)";

}  // namespace

util::Result<std::optional<std::string>> KeychainStore::read(const std::string&) const {
    return refused_read(no_keychain);
}

util::Result<void> KeychainStore::write(const std::string&, std::string_view) const {
    return refused_write(no_keychain);
}

// Nothing is stored in such a build, so there is nothing to remove.
void KeychainStore::remove(const std::string&) const {}

#endif

}  // namespace resident
