/*
 * Tests the resident's persisted state end to end: how read_persisted takes each key of state.json
 * on its own, how load_state treats missing, non-object and unreadable files, how prune_for_save
 * and state_text shape what save_now writes, and the readers that look up spaces, grants and
 * subscriptions. Each test works in a fresh TempHome folder, loads the state through
 * file_store_state, changes it under with_state or with_state_appending, and then checks the
 * returned values or the file on disk. The last tests run saves from several threads against a
 * reading thread and check the order in which the state's locks may be taken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/state/state_file.h"
#include "resident/tokens/token_store.h"
#include "support/json_text.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "util/addresses.h"

using resident::PersistedState;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;
using testing_support::keys_of;
using testing_support::parse;
using util::Json;

namespace {

// A fixed clock in milliseconds for prune_for_save, so the day boundaries are exact: kNow -
// 86'400'000 is one day earlier to the millisecond.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Sorted, so a folder's contents can be compared whatever order the directory iterator yields them
// in.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The state is backed by a FileStore, which is why every written file below reports
// "store":"file".
std::shared_ptr<resident::ResidentState> file_store_state(const TempHome& home) {
    return resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
}

// ---------------------------------------------------------------- loading

TEST(StateLoad, EachKeyIsReadOnItsOwn) {
    // Each case parses one file text with read_persisted and runs its own checks, so a bad value
    // under one key is shown not to spoil any other key.
    struct Case {
        const char* name;
        const char* file;
        void (*check)(const PersistedState&);
    };
    const Case cases[] = {
        {"not an object", "[]", [](const PersistedState& p) { EXPECT_TRUE(p.grants.empty() && p.queue.empty()); }},
        {"grants of the wrong shape", R"({"grants": [], "subs": {"s1": {"space": "personal"}}})",
         [](const PersistedState& p) {
             // A grants array is dropped whole, yet subs from the same file are still read.
             EXPECT_TRUE(p.grants.empty());
             EXPECT_EQ(keys_of(p.subs), std::vector<std::string>{"s1"});
         }},
        {"seen drops what is not text", R"({"seen": ["a", 3, "b"], "signedOut": [null, "t1"]})",
         [](const PersistedState& p) {
             // Elements that are not text are skipped, so ["a", 3, "b"] becomes {"a", "b"}.
             EXPECT_EQ(p.seen.ids(), (std::deque<std::string>{"a", "b"}));
             EXPECT_EQ(p.signed_out, std::vector<std::string>{"t1"});
         }},
        {"arrays element for element", R"({"queue": [1, {"id": "q"}], "wakelog": {"x": 1}, "attention": [{}]})",
         [](const PersistedState& p) {
             // Queue elements are kept as they are, even the number 1; a wakelog that is an object
             // rather than an array reads as empty.
             EXPECT_EQ(p.queue.size(), 2u);
             EXPECT_TRUE(p.wakelog.empty());
             EXPECT_EQ(p.attention.size(), 1u);
         }},
        {"paused false is kept, null is none", R"({"paused": false, "courierOff": null})",
         [](const PersistedState& p) {
             // A present false is kept as a value and told apart from none, while a null
             // courierOff reads as none.
             ASSERT_TRUE(p.paused);
             EXPECT_TRUE(util::strict_equal(*p.paused, false));
             EXPECT_FALSE(p.courier_off);
         }},
        {"any version, unknown keys ignored", R"({"version": 7, "mine": 1, "subs": {"s": {}}})",
         [](const PersistedState& p) { EXPECT_EQ(p.subs.size(), 1u); }},
    };
    // SCOPED_TRACE puts the case name on any failure inside check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(resident::read_persisted(parse(c.file)));
    }
}

// A grant that names no store, or an empty one, takes the file's top-level store; a null grant
// becomes {"store":"file"}, a non-object such as 5 is kept as it is, and an explicit "keychain"
// stays.
TEST(StateLoad, OldGrantsGetTheFilesStore) {
    auto p = resident::read_persisted(parse(R"({
        "grants": {"a": {"slug": "x"}, "b": {"store": "keychain"}, "c": null, "d": 5, "e": {"store": ""}},
        "store": "file"})"));
    EXPECT_EQ(util::dump(p.grants),
              R"({"a":{"slug":"x","store":"file"},"b":{"store":"keychain"},"c":{"store":"file"},"d":5,)"
              R"("e":{"store":"file"}})");
    // With no top-level store, or an empty one, the default is "keychain".
    for (const char* file : {R"({"grants": {"a": {}}})", R"({"grants": {"a": {}}, "store": ""})"}) {
        EXPECT_EQ(util::dump(resident::read_persisted(parse(file)).grants), R"({"a":{"store":"keychain"}})");
    }
}

// A missing file is not created by loading, and a file holding a non-object such as "5" starts an
// empty state but is neither rewritten nor logged.
TEST(StateLoad, MissingOrNonObjectFileStartsEmptyAndIsLeftAlone) {
    TempHome home;
    auto state = file_store_state(home);
    EXPECT_TRUE(resident::live_spaces(*state).empty());
    EXPECT_FALSE(std::filesystem::exists(home.file("state.json")));

    write_file(home.file("state.json"), "5");
    state = file_store_state(home);
    EXPECT_EQ(read_file(home.file("state.json")), "5");
    EXPECT_FALSE(std::filesystem::exists(home.file("quillmere.log")));
}

// Bad JSON, invalid UTF-8 and a folder standing where the file should be are all handled alike:
// the path is renamed aside and the reason is logged.
TEST(StateLoad, UnreadableFileIsMovedAsideNotOverwritten) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", R"({"grants": {"personal": )"},
        {"not UTF-8", "{\"grants\": {\"p\xff\": {}}}"},
        {"a folder", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempHome home;
        // The folder case makes state.json a directory, so reading it fails in a way other than
        // parsing.
        if (std::string_view(name) == "a folder") std::filesystem::create_directory(home.file("state.json"));
        else write_file(home.file("state.json"), content);

        auto state = file_store_state(home);
        EXPECT_TRUE(resident::live_spaces(*state).empty());
        auto names = names_in(home.path());
        // Exactly the log and the renamed file remain; sorting puts "quillmere.log" before
        // "state.json.bad-".
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0], "quillmere.log");
        EXPECT_TRUE(names[1].starts_with("state.json.bad-")) << names[1];
        EXPECT_NE(read_file(home.file("quillmere.log")).find("could not read the state: "), std::string::npos);
        // The folder case has no text to compare against the moved copy.
        if (!content.empty()) {
            EXPECT_EQ(read_file(home.file(names[1])), content);
        }

        // The next save writes a fresh regular state.json beside the moved copy and leaves that
        // copy in place.
        resident::save_now(*state);
        EXPECT_TRUE(std::filesystem::exists(home.file(names[1])));
        EXPECT_TRUE(std::filesystem::is_regular_file(home.file("state.json")));
    }
}

TEST(StateLoad, AFileAsDeepAsItsWriterMakesIsRead) {
    TempHome home;
    // The deepest value the program parses, kept a few levels down in the file.
    Json deep = 1;
    // Wraps the value max_json_depth times, so together with the queue and the item around it the
    // file is deeper than the value alone.
    for (std::size_t i = 0; i < util::max_json_depth; ++i) deep = Json::array({std::move(deep)});
    PersistedState persisted;
    persisted.queue.push_back(Json{{"id", "q1"}, {"session", "s1"}, {"d", deep}, {"takenAt", nullptr}});
    const std::string text = resident::state_text(persisted, "file");
    write_file(home.file("state.json"), text);

    auto state = file_store_state(home);
    // Loading succeeded, so nothing was renamed aside and no log was written.
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});  // nothing moved aside
    // read_state hands the lambda a read-only view and returns whatever the lambda returns.
    const Json kept = state->read_state([](const PersistedState& p) {
        const Json* d = p.queue.empty() ? nullptr : util::field(p.queue.front(), "d");
        return d ? *d : Json();
    });
    EXPECT_EQ(kept, deep);
    // The hook reads the file the same way.
    EXPECT_TRUE(resident::queued_for_session(text, "s1"));
}

// ---------------------------------------------------------------- saving

TEST(StateSave, PrunesAtTheDayBoundaries) {
    PersistedState p;
    auto item = [](const char* id, std::optional<Json> taken, const char* sub) {
        Json it = {{"id", id}, {"sub", sub}};
        if (taken) it["takenAt"] = *taken;
        return it;
    };
    // "day" was taken exactly 86'400'000 ms ago and is dropped, while "almost" is one ms younger
    // and stays; the fraction 1.5, null, a missing takenAt and a non-object element are all kept.
    p.queue = {
        item("day", kNow - 86'400'000, "s-taken"),
        item("almost", kNow - 86'399'999, "x"),
        item("fraction", 1.5, "x"),
        item("null", nullptr, "s-waiting"),
        item("missing", std::nullopt, "x"),
        Json("not an object"),
    };
    p.subs = parse(R"({"live": {}, "not-object": 3})");
    // Ended exactly a day ago is kept but 86'400'001 ms is dropped, so for subs only an end older
    // than a day prunes, whereas a queue item taken exactly a day ago already goes.
    p.subs["ended-day"] = {{"ended", kNow - 86'400'000}};
    p.subs["ended-longer"] = {{"ended", kNow - 86'400'001}};
    // s-waiting ended long ago yet survives because the untaken "null" item still names it;
    // s-taken is dropped along with its only item.
    p.subs["s-waiting"] = {{"ended", kNow - 90'000'000}};
    p.subs["s-taken"] = {{"ended", kNow - 90'000'000}};
    p.subs["ended-fraction"] = {{"ended", 1.5}};

    resident::prune_for_save(p, kNow);

    std::vector<std::string> ids;
    for (const auto& it : p.queue) ids.push_back(util::json_str(it, "id"));
    // Order is kept, and the non-object element's id reads as "".
    EXPECT_EQ(ids, (std::vector<std::string>{"almost", "fraction", "null", "missing", ""}));
    EXPECT_EQ(keys_of(p.subs),
              (std::vector<std::string>{"live", "not-object", "ended-day", "s-waiting", "ended-fraction"}));
}

// Each capped list drops from the front to keep its newest entries: 5003 queue items lose ids 0 to
// 2, so "3" leads, the wakelog keeps 500 and attention keeps 50, while seen has no cap.
TEST(StateSave, KeepsTheNewestWithinTheCapsButNeverCutsSeen) {
    PersistedState p;
    for (int i = 0; i < 5003; ++i) p.queue.push_back({{"id", std::to_string(i)}});
    for (int i = 0; i < 501; ++i) p.wakelog.push_back({{"id", std::to_string(i)}});
    for (int i = 0; i < 51; ++i) p.attention.push_back({{"id", std::to_string(i)}});
    for (int i = 0; i < 6000; ++i) p.seen.push_back(std::to_string(i));

    resident::prune_for_save(p, kNow);

    ASSERT_EQ(p.queue.size(), 5000u);
    EXPECT_EQ(util::json_str(p.queue.front(), "id"), "3");
    ASSERT_EQ(p.wakelog.size(), 500u);
    EXPECT_EQ(util::json_str(p.wakelog.front(), "id"), "1");
    ASSERT_EQ(p.attention.size(), 50u);
    EXPECT_EQ(util::json_str(p.attention.front(), "id"), "1");
    EXPECT_EQ(p.seen.size(), 6000u);
}

// Loading and saving this file sets version to 1, drops the unknown "extra" key, gives the grant
// the keychain default (the file had no top-level store) and writes the FileStore's "file" as the
// top-level store.
TEST(StateSave, WritesTheElevenKeysInOrderPrivately) {
    TempHome home;
    write_file(home.file("state.json"), R"({"version": 7, "extra": true, "paused": false,
        "grants": {"personal": {"slug": "me"}}, "seen": ["d1"]})");
    auto state = file_store_state(home);
    resident::save_now(*state);

    Json file = parse(read_file(home.file("state.json")));
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"version", "grants", "subs", "queue", "seen", "paused",
                                                        "wakelog", "attention", "courierOff", "signedOut", "store"}));
    EXPECT_EQ(util::dump(file),
              R"({"version":1,"grants":{"personal":{"slug":"me","store":"keychain"}},"subs":{},"queue":[],)"
              R"("seen":["d1"],"paused":false,"wakelog":[],"attention":[],"courierOff":null,"signedOut":[],)"
              R"("store":"file"})");
    // The file must be readable and writable by its owner only.
    struct stat st;
    ASSERT_EQ(stat(home.file("state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer builds the text member by member from the core; it must be the
// very text that indenting the whole object would give.
TEST(StateSave, TextIsTheIndentedFormOfTheFile) {
    // full reaches every key with nested, escaped, Unicode and invalid-byte values; empty checks
    // that the defaults also render as the pretty form.
    PersistedState full;
    const PersistedState empty;
    full.grants = parse(R"({"personal": {"slug": "me", "scopes": ["a", "b"], "empty": {}, "none": []}})");
    full.subs = parse(R"({"s1": {"why": "ünïcode \"quoted\"\n", "n": 1.5, "big": 1700000000000, "neg": -3}})");
    full.queue = {parse(R"({"id": "q1", "d": {"fields": {"events": [{"a": null}, []]}}})"), Json::object(),
                  Json::array(), Json("invalid \xff byte"), Json(7)};
    full.seen = {"d1", "tab\tand \"quote\""};
    full.paused = parse(R"({"at": 1, "by": "me"})");
    full.attention = {parse(R"({"id": "a1"})")};
    full.courier_off = Json(false);
    full.signed_out = {"t1"};

    // For both states the text must equal dump_pretty of its own parse, byte for byte, with the
    // eleven keys in their fixed order.
    for (const PersistedState* p : {static_cast<const PersistedState*>(&full), &empty}) {
        const std::string text = resident::state_text(*p, "file");
        const auto parsed = util::parse_json(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(text, util::dump_pretty(*parsed));
        EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"version", "grants", "subs", "queue", "seen", "paused",
                                                               "wakelog", "attention", "courierOff", "signedOut",
                                                               "store"}));
    }
    // The invalid byte 0xFF is written as U+FFFD, whose UTF-8 form is EF BF BD.
    const Json file = *util::parse_json(resident::state_text(full, "file"));
    EXPECT_TRUE(util::strict_equal(file["queue"], Json::array({full.queue[0], Json::object(), Json::array(),
                                                                "invalid \xef\xbf\xbd byte", 7})));
    EXPECT_EQ(file["seen"][1], "tab\tand \"quote\"");
    // strict_equal confirms that 1.5, 1700000000000 and -3 come back with their number types
    // intact.
    EXPECT_TRUE(util::strict_equal(file["subs"], full.subs));
}

// The writer keeps the texts of the queue's and the wake log's elements
// between writes; whatever changed the lists, each write must still be the
// text of the state as it is.
TEST(StateSave, EachWriteIsTheTextOfTheStateAsItIs) {
    TempHome home;
    auto state = file_store_state(home);
    const auto now = [] { return static_cast<std::int64_t>(util::now_ms()); };
    const auto item = [](std::string id, Json taken_at = nullptr) {
        return Json{{"id", std::move(id)}, {"d", {{"lines", "x"}}}, {"takenAt", std::move(taken_at)}};
    };
    // Each call adds a queue item, a wake log entry and a seen id for every index in [from, to),
    // with takenAt set only when taken_at is nonzero.
    const auto append = [&](int from, int to, std::int64_t taken_at = 0) {
        state->with_state_appending([&](PersistedState& p) {
            for (int i = from; i < to; ++i) {
                p.queue.push_back(item(fmt::format("q{}", i), taken_at ? Json(taken_at) : Json()));
                p.wakelog.push_back({{"id", fmt::format("w{}", i)}, {"outcome", "queued"}});
                p.seen.push_back(fmt::format("q{}", i));
            }
        });
    };
    // The expected text is taken after the save, from the state the save leaves behind, because
    // pruning during the save also removes items from the live state, as the later check that q6
    // is gone shows.
    const auto written_as_it_is = [&](const char* step) {
        ASSERT_TRUE(resident::save_now(*state)) << step;
        const std::string expected =
            state->read_state([](const PersistedState& p) { return resident::state_text(p, "file"); });
        const std::string written = read_file(home.file("state.json"));
        // Compared without printing: the texts run to megabytes.
        const auto [differs, _] = std::ranges::mismatch(written, expected);
        EXPECT_TRUE(written == expected) << step << ": differs from byte " << (differs - written.begin());
    };

    append(0, 3);
    written_as_it_is("first write");
    append(3, 5);
    written_as_it_is("deliveries appended");
    // Changes made through with_state rather than the appending call edit elements already
    // written, so any text kept from earlier writes must not be reused for them.
    state->with_state([&](PersistedState& p) {
        p.queue[1]["takenAt"] = now();
        p.wakelog[0]["outcome"] = "handed";
    });
    append(5, 6);
    written_as_it_is("elements changed in place");
    // An item that the pruning of a later write takes out of the middle.
    const std::int64_t taken_at = now() - resident::kDayMs + 100;
    append(6, 7, taken_at);
    append(7, 8);
    written_as_it_is("an item soon a day taken");
    while (now() < taken_at + resident::kDayMs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    append(8, 9);
    written_as_it_is("the item pruned");
    const auto queue_ids = [&] {
        return state->read_state([](const PersistedState& p) {
            std::vector<std::string> ids;
            for (const auto& it : p.queue) ids.push_back(util::json_str(it, "id"));
            return ids;
        });
    };
    EXPECT_EQ(queue_ids(), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q7", "q8"}));
    // The queue now holds q0 to q5002 without q6, 5002 items, and the cap of 5000 drops q0 and q1,
    // leaving q2 at the front.
    append(9, 5003);
    written_as_it_is("over the caps");
    EXPECT_EQ(queue_ids().front(), "q2");
    append(5003, 5010);
    written_as_it_is("over the caps again");
}

// A folder holding a file makes the save fail; the failure is logged, and once the folder is
// removed the next save_now writes a parseable file.
TEST(StateSave, FailedWriteIsLoggedAndRetriedByTheNextSave) {
    TempHome home;
    auto state = file_store_state(home);
    std::filesystem::create_directory(home.file("state.json"));
    write_file(home.file("state.json/inside"), "x");  // a folder that is not empty cannot be replaced
    resident::save_now(*state);
    EXPECT_NE(read_file(home.file("quillmere.log")).find("could not save the state: "), std::string::npos);

    std::filesystem::remove_all(home.file("state.json"));
    resident::save_now(*state);
    EXPECT_TRUE(util::parse_json(read_file(home.file("state.json"))));
}

// A reading thread keeps parsing state.json while four threads each add 30 seen ids and call
// save_state, and the test counts every time the seen list it reads gets shorter.
TEST(StateSave, ConcurrentSavesOnlyMoveTheFileForward) {
    TempHome home;
    auto state = file_store_state(home);
    constexpr int kThreads = 4, kRounds = 30;
    std::atomic<bool> done{false};
    std::size_t went_back = 0;
    std::thread reader([&] {
        std::size_t last = 0;
        while (!done) {
            auto file = util::parse_json(read_file(home.file("state.json")));
            // Before the first save there is no file, so a failed parse is skipped.
            if (!file) continue;
            // Here now is a count of seen ids, not a time.
            std::size_t now = util::pointer(*file, "/seen")->size();
            if (now < last) ++went_back;
            last = std::max(last, now);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&state] {
            for (int r = 0; r < kRounds; ++r) {
                // Each thread appends the current length, so every id is distinct and the final
                // file must hold 4 × 30 = 120 of them.
                state->with_state([](PersistedState& p) { p.seen.push_back(std::to_string(p.seen.size())); });
                resident::save_state(*state);
            }
        });
    }
    for (auto& t : writers) t.join();
    // save_now after the joins makes sure the last change is on disk before the final count is
    // read.
    resident::save_now(*state);
    done = true;
    reader.join();

    EXPECT_EQ(went_back, 0u);
    Json file = parse(read_file(home.file("state.json")));
    EXPECT_EQ(util::pointer(file, "/seen")->size(), static_cast<std::size_t>(kThreads * kRounds));
    // No temporary or renamed files are left behind by the concurrent saves.
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
}

// ---------------------------------------------------------------- readers

TEST(StateReaders, ResolveAndRecordSpace) {
    // "t1" is both a grant key and t2's slug, and the key wins; a slug that is not text reads as
    // empty, so "" resolves to t3, ahead of t4; matching is case-sensitive, so "ACME" finds
    // nothing.
    TempHome home;
    auto state = file_store_state(home);
    state->with_state([](PersistedState& p) {
        p.grants = parse(R"({"t1": {"slug": "acme"}, "t2": {"slug": "t1"}, "t3": {"slug": 4}, "t4": {}})");
    });
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"acme", "t1"}, {"t1", "t1"}, {"t2", "t2"}, {"nobody", std::nullopt}, {"", "t3"}, {"ACME", std::nullopt},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(resident::resolve_space(*state, ref), want) << ref;

    // A non-empty space is taken as given; otherwise the team is resolved like a ref, a team of 5
    // reads as "" and gives t3, and a team that resolves to nothing gives "".
    EXPECT_EQ(resident::record_space(*state, parse(R"({"space": "x", "team": "acme"})")), "x");
    EXPECT_EQ(resident::record_space(*state, parse(R"({"space": "", "team": "acme"})")), "t1");
    EXPECT_EQ(resident::record_space(*state, parse(R"({"team": 5})")), "t3");
    EXPECT_EQ(resident::record_space(*state, parse(R"({"team": "nobody"})")), "");

    state->with_state([](PersistedState& p) { p.grants = parse(R"({"a": {"slug": "x"}})"); });
    // With every slug now text, "" matches no grant.
    EXPECT_EQ(resident::resolve_space(*state, ""), std::nullopt);
}

TEST(StateReaders, GrantsSpacesAndHeldSubscriptions) {
    TempHome home;
    auto state = file_store_state(home);
    state->with_state([](PersistedState& p) {
        p.grants = parse(R"({"a": {"ended": null}, "b": {"ended": 5}, "c": 7, "d": {"site": ""}})");
        p.subs = parse(R"({
            "s1": {"space": "a"}, "s2": {"space": "a", "ended": 1}, "s3": {"space": "a", "elsewhere": true},
            "s4": {"space": "b"}, "s5": {"space": "a", "elsewhere": "yes", "ended": null}, "s6": {"space": 1},
            "s7": 3})");
    });
    // A grant counts as live unless ended holds a non-null value; the non-object grant c still
    // counts.
    EXPECT_EQ(resident::live_spaces(*state), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(resident::signed_in(*state, "c"));
    EXPECT_FALSE(resident::signed_in(*state, "b"));
    EXPECT_FALSE(resident::signed_in(*state, "zz"));
    EXPECT_EQ(resident::grant_of(*state, "c"), Json(7));
    EXPECT_EQ(resident::grant_of(*state, "zz"), std::nullopt);
    // For "a" only s1 and s5 are held: s2 has ended and s3 is elsewhere, while s5's "yes" is not
    // true and its ended is null; a space of 1 and a non-object record both count under "".
    EXPECT_EQ(resident::held_subscription_ids(*state, "a"), (std::vector<std::string>{"s1", "s5"}));
    EXPECT_EQ(resident::held_subscription_ids(*state, ""), (std::vector<std::string>{"s6", "s7"}));

    state->with_state([](PersistedState& p) { p.grants["e"] = {{"site", "https://site.test:8443"}}; });
    EXPECT_EQ(resident::space_site(*state, "e"), "https://site.test:8443");
    // The grant's site is used when it is non-empty text; an empty site, a non-object grant and an
    // unknown space all fall back to util::site_url().
    for (const char* space : {"c", "d", "zz"}) EXPECT_EQ(resident::space_site(*state, space), util::site_url());
}

TEST(StateReaders, KeychainNoticesAreClearedPerSpaceAndAnnounced) {
    TempHome home;
    auto state = file_store_state(home);
    auto receiver = state->change_channel.subscribe();
    state->with_state([](PersistedState& p) {
        p.attention = {parse(R"({"id": 1, "what": "store", "space": "a"})"),
                       parse(R"({"id": 2, "what": "keychain", "space": "b"})"),
                       parse(R"({"id": 3, "what": "held", "space": "a"})"),
                       parse(R"({"id": 4, "what": "keychain", "space": "a"})")};
    });
    // No notice in zz matches, and no state.json appears afterwards.
    resident::clear_keychain_notices(*state, "zz");
    EXPECT_FALSE(std::filesystem::exists(home.file("state.json")));

    // In space a both the "store" notice 1 and the "keychain" notice 4 go, while the "held" notice
    // in a and the keychain notice in b stay.
    resident::clear_keychain_notices(*state, "a");
    resident::save_now(*state);
    Json file = parse(read_file(home.file("state.json")));
    EXPECT_EQ(util::dump(*util::field(file, "attention")),
              R"([{"id":2,"what":"keychain","space":"b"},{"id":3,"what":"held","space":"a"}])");
    // Clearing also publishes {"event":"changed"} on change_channel, which the subscriber made
    // before the change receives.
    auto event = testing_support::run_async(receiver.receive());
    ASSERT_TRUE(event.event);
    EXPECT_EQ(util::dump(*event.event), R"({"event":"changed"})");
}

TEST(StateRecords, CourierHeldAndIdRefs) {
    const std::pair<const char*, bool> held[] = {
        {R"({"courier": {"state": "held"}, "takenAt": 5})", true},
        {R"({"courier": {"state": "held"}, "takenAt": null})", false},
        {R"({"courier": {"state": "held"}})", false},
        {R"({"courier": {"state": "Held"}, "takenAt": 5})", false},
        {R"({"courier": "held", "takenAt": 5})", false},
    };
    // Held means courier is an object whose state is exactly "held" and takenAt is non-null.
    for (const auto& [item, want] : held) EXPECT_EQ(resident::is_courier_held(parse(item)), want) << item;

    // An item without a text id reads as "", so it matches a list that contains "".
    EXPECT_TRUE(resident::id_in_refs({"a", ""}, parse(R"({"sub": "x"})")));
    EXPECT_TRUE(resident::id_in_refs({"a", ""}, parse("[1]")));
    EXPECT_FALSE(resident::id_in_refs({"a", "b"}, parse(R"({"id": 5})")));
    EXPECT_TRUE(resident::id_in_refs({"a", "b"}, parse(R"({"id": "b"})")));

    std::vector<std::string> list = {"a", "b", "c", "b", "d"};
    // Every occurrence of a listed id is removed; ids that never occur, such as "zz", change
    // nothing.
    resident::retain_unlisted(list, {"b", "d", "zz"});
    EXPECT_EQ(list, (std::vector<std::string>{"a", "c"}));

    std::vector<Json> attention = {parse(R"({"what": "store"})"), parse(R"({"what": "keychain", "space": 3})"),
                                   parse(R"({"what": "store", "space": "a"})")};
    // Notices without a space or with a non-text space read as space "", so both are dropped here
    // and the count of 2 is returned.
    EXPECT_EQ(resident::drop_keychain_notices(attention, ""), 2u);
    EXPECT_EQ(attention.size(), 1u);
}

TEST(StateLocks, TakingTheStateUnderAnotherLockEndsTheProcess) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempHome home;
    auto state = file_store_state(home);
    // Taking the state lock while holding links, or couriers while holding in_flight, aborts with
    // "lock order broken".
    EXPECT_DEATH(state->links.with([&](resident::Links&) { state->with_state([](PersistedState&) {}); }),
                 "lock order broken");
    EXPECT_DEATH(state->in_flight.with([&](resident::InFlight&) { state->couriers.with([](resident::KeySet&) {}); }),
                 "lock order broken");
    // The allowed order works, and a lock is released by an exception.
    EXPECT_THROW(state->with_state([&](PersistedState&) {
        state->links.with([&](resident::Links&) { state->wait_holds.with([](auto&) { throw 1; }); });
    }), int);
    // live_spaces takes the state lock again, so it returns only if the thrown int released the
    // state, links and wait_holds locks.
    EXPECT_EQ(resident::live_spaces(*state).size(), 0u);
}

}  // namespace
