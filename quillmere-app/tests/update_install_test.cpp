/*
 * Tests the update installer end to end against a rig that holds an installed 0.6.9 bundle in a
 * temporary home, a fresh minisign key pair, a signed 0.7.1 archive served by a loopback fake
 * service, and a pending update for it. Each test builds a new rig, changes one thing, calls
 * install_now, and then checks the bundle folder, the captured stderr, the notifications, the menu
 * line, the recorded restarts and the requests the service saw. The refusal table re-signs any
 * archive it changes with the trusted key, so those refusals have to come from the archive's
 * contents and not from its signature. Restarts are only recorded, under a mutex, because
 * install_now can run on another thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "support/app_support.h"
#include "support/archive_maker.h"
#include "support/fake_service.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/update_support.h"
#include "update/install.h"
#include "update/unpack.h"
#include "util/addresses.h"
#include "util/encoding.h"
#include "util/platform.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace update = quillmere_app::update;
using app_testing::AppNotification;
using app_testing::ArchiveEntry;
using app_testing::UpdateSink;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeService;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::write_file;
using Type = ArchiveEntry::Type;

// The one sentence shared by every case where the signature can't be checked: another key, a
// changed byte, text that isn't Base64, or no key built in.
const std::string not_signed = "The update was refused: it isn't signed with Quillmere's key. Nothing was installed.";

// Runs a program and returns its standard output; a launch failure or a nonzero exit adds a
// non-fatal test failure with the error text and returns an empty string, so the test goes on.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto ran = util::run_capture(program, args);
    if (!ran || ran->exit_code != 0) {
        ADD_FAILURE() << program << " failed: " << (ran ? ran->errors : ran.error());
        return "";
    }
    return ran->output;
}

// A minisign key pair without a password, made by minisign itself.
struct KeyPair {
    fs::path public_file, secret_file;

    // Both files are named after `name` inside `folder`, so a second key pair made in another
    // folder doesn't overwrite this one.
    KeyPair(const fs::path& folder, const std::string& name)
        : public_file(folder / (name + ".pub")), secret_file(folder / (name + ".key")) {
        fs::create_directories(folder);
        run("minisign", {"-G", "-W", "-p", public_file, "-s", secret_file});
    }
    // The built-in form: the Base64 text of the whole public key file.
    std::string built_in() const { return util::base64(read_file(public_file)); }

    // The Base64 text of the signature file of `data` with that trusted comment.
    std::string sign(const std::string& data, const std::string& comment, bool legacy = false) const {
        // The data goes into a file named "signed" beside the secret key, and each call overwrites
        // it; minisign writes "signed.minisig" next to it, and that file is what gets returned.
        const fs::path file = secret_file.parent_path() / "signed";
        write_file(file, data);
        // -t sets the trusted comment, which is where the installer looks for the version.
        std::vector<std::string> args = {"-S", "-s", secret_file, "-m", file, "-t", comment};
        if (legacy) args.push_back("-l");
        run("minisign", args);
        return util::base64(read_file(file.native() + ".minisig"));
    }
};

// Sorted, so the comparisons don't depend on directory order; the tests use it to see whether a
// stray folder was left in opt.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Makes the archive's folders and files in `folder`, as unpacking would.
void lay_out(const std::vector<ArchiveEntry>& entries, const fs::path& folder) {
    // Folder entries become directories, and every other entry is written as a regular file with
    // its content and then given its mode as permission bits.
    for (const auto& entry : entries) {
        const fs::path path = folder / entry.name;
        if (entry.type == Type::folder) {
            fs::create_directories(path);
            continue;
        }
        write_file(path, entry.content);
        fs::permissions(path, static_cast<fs::perms>(entry.mode));
    }
}

// An installed bundle of 0.6.9 in a folder of its own, 0.7.1 pending with its
// archive on a loopback server, and the restart recorded instead of made.
struct InstallRig {
    TempHome home;
    // Unsets QUILLMERE_BIN while the rig exists, so the variable can't change which program the
    // installer runs.
    ScopedEnv no_bin{"QUILLMERE_BIN", std::nullopt};
    // Members start in declaration order, so home exists before any path below it and before the
    // key files are made.
    fs::path opt = home.file("opt");
    fs::path bundle = opt / "Quillmere.app";
    fs::path executable = bundle / "Contents/MacOS/quillmere-app";
    // The log path handed to bundle_entries: the tests read it to see which bundle's program ran
    // and with what arguments, and a missing file means that no bundle program ran.
    fs::path ran = home.file("ran");
    KeyPair key{home.file("keys"), "quillmere"};
    // Built after `key` and `ran`, because the 0.7.1 entries need the log path.
    std::string archive = app_testing::make_archive(app_testing::bundle_entries("0.7.1", ran.native()));
    FakeService service;
    update::Updates updates;
    UpdateSink sink{updates};
    quillmere_app::Shared shared;
    // Needs `service` to be built already, since the feed address comes from service.url().
    update::Host host = app_testing::update_host({sink, shared}, updates, service.url() + "/latest.json");
    // Guards `restarts`; the restart callback may run on the thread that install_now runs on, and
    // the concurrency test starts install_now on its own thread.
    std::mutex mutex;
    std::vector<fs::path> restarts;

    InstallRig() {
        // The 0.6.9 entries put the bundle's folder inside opt, so `bundle` and `executable` point
        // into it.
        lay_out(app_testing::bundle_entries("0.6.9", ran.native()), opt);
        host.executable = executable;
        host.settings.public_key = key.built_in();
        // The callback only records the path and never restarts anything, so the tests can check
        // which path would have been started.
        host.restart = [this](const fs::path& path) {
            std::lock_guard guard(mutex);
            restarts.push_back(path);
        };
        serve(archive);
        // The trusted comment carries the version 0.7.1 that the pending update claims.
        pend(key.sign(archive, "timestamp:1700000000\tfile:q.tar.gz\tversion:0.7.1"));
    }
    void serve(std::string body) {
        // The lambda copies `body`, so later changes to rig.archive aren't served until serve is
        // called again.
        service.route("GET", "/q.tar.gz", [body](const FakeRequest&) { return FakeResponse::text(200, body); });
    }
    void pend(std::string signature) {
        // The URL, the version and the signature go in together, with pending_version kept at the
        // same 0.7.1.
        updates.pending.set(update::PendingUpdate{"0.7.1", service.url() + "/q.tar.gz", std::move(signature)});
        updates.pending_version.set("0.7.1");
    }
    std::vector<fs::path> restarted() {
        // Returns a copy taken under the lock, so the caller doesn't race with a late restart.
        std::lock_guard guard(mutex);
        return restarts;
    }
    // The menu text depends on the executable path as well as on the update state.
    std::string menu_text() { return update::menu_line(updates, executable.native()).text; }
};

TEST(UpdateInstall, SwapsTheBundleHandsOverTheResidentAndRestarts) {
    // Both the legacy and the prehashed minisign signature forms have to install the same way.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        InstallRig rig;
        auto entries = app_testing::bundle_entries("0.7.1", rig.ran.native());
        entries[3].mode = 06755;  // setuid and setgid, to be dropped
        rig.archive = app_testing::make_archive(entries);
        rig.serve(rig.archive);
        rig.pend(rig.key.sign(rig.archive, "version:v0.7.1", legacy));
        // A successful install writes nothing to stderr.
        testing::internal::CaptureStderr();
        update::install_now(rig.host);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(read_file(rig.bundle / "Contents/Resources/marker"), "0.7.1\n");
        EXPECT_EQ(read_file(rig.executable), "app 0.7.1\n");
        // Only 0755 is left of the archive's 06755, so the setuid and setgid bits were dropped
        // while unpacking.
        EXPECT_EQ(fs::status(rig.executable).permissions(), static_cast<fs::perms>(0755));
        // A single entry means that both the old bundle and the temporary unpacking folder are
        // gone.
        EXPECT_EQ(names_in(rig.opt), (std::vector<std::string>{"Quillmere.app"})) << "the old bundle is gone";
        // The new bundle's program was run once, to take over the resident with these arguments.
        EXPECT_EQ(read_file(rig.ran), "0.7.1 ensure-resident --exact\n");
        EXPECT_EQ(rig.restarted(), (std::vector<fs::path>{rig.executable}));
        // After a success, installing stays true, since the process is about to restart.
        EXPECT_TRUE(rig.updates.installing.get());
        EXPECT_EQ(rig.sink.menu_lines(), (std::vector<std::string>{"Installing Quillmere 0.7.1…"}));
        EXPECT_TRUE(rig.sink.notifications().empty());
        const auto requests = rig.service.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Exactly one download, and it asks for raw bytes.
        EXPECT_EQ(*requests[0].header("Accept"), "application/octet-stream");
    }
}

TEST(UpdateInstall, RefusalsLeaveTheBundleAsItWas) {
    // The process id keeps runs that happen at the same time from sharing this path outside the
    // home folder.
    const std::string here = std::to_string(::getpid());
    const fs::path outside = fs::temp_directory_path() / ("qm-outside-" + here);
    // A valid 0.7.1 bundle with the hostile entries added after it.
    const auto with_extra = [](const std::string& log, std::vector<ArchiveEntry> extra) {
        auto entries = app_testing::bundle_entries("0.7.1", log);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return app_testing::make_archive(entries);
    };
    const auto outside_sentence = [](const std::string& name) {
        return "The update was refused: its archive holds " + name +
               ", which is not inside Quillmere.app. Nothing was installed.";
    };
    // The end of the sentence that both link-escape cases give.
    const std::string link_out = "a link that leads outside Quillmere.app. Nothing was installed.";
    struct Case {
        const char* name;
        // `arrange` changes the rig before the install, and `sentence` builds the text the failure
        // must give; it is called after the install, with the rig.
        std::function<void(InstallRig&)> arrange;
        std::function<std::string(InstallRig&)> sentence;
    };
    const Case cases[] = {
        {"signed with another key",
         [](InstallRig& rig) { rig.pend(KeyPair(rig.home.file("other"), "other").sign(rig.archive, "version:0.7.1")); },
         [&](InstallRig&) { return not_signed; }},
        {"one byte changed",
         [](InstallRig& rig) {
             std::string changed = rig.archive;
             // Flips the lowest bit of the middle byte; only the served body changes, so the
             // pending signature still covers the original archive.
             changed[changed.size() / 2] ^= 1;
             rig.serve(changed);
         },
         [&](InstallRig&) { return not_signed; }},
        {"a signature that is not Base64", [](InstallRig& rig) { rig.pend("not base64!"); },
         [&](InstallRig&) { return not_signed; }},
        {"no key built in", [](InstallRig& rig) { rig.host.settings.public_key = ""; },
         [&](InstallRig&) { return not_signed; }},
        {"signed for another version",
         [](InstallRig& rig) { rig.pend(rig.key.sign(rig.archive, "timestamp:1\tversion:0.7.0")); },
         [](InstallRig&) {
             return std::string("The update was refused: it was signed for 0.7.0, not the 0.7.1 it claims to be. "
                                "Nothing was installed.");
         }},
        {"no version signed",
         [](InstallRig& rig) { rig.pend(rig.key.sign(rig.archive, "timestamp:1\tfile:q.tar.gz")); },
         [](InstallRig&) {
             return std::string(
                 "The update was refused: its signature doesn't say which version it is. Nothing was installed.");
         }},
        {"the download answered 404",
         [](InstallRig& rig) {
             rig.service.route("GET", "/q.tar.gz", [](const FakeRequest&) { return FakeResponse::text(404, ""); });
         },
         [](InstallRig&) { return util::site_host() + " can't be reached right now; Quillmere looks again later."; }},
        {"a download that stalls",
         [](InstallRig& rig) {
             // The response promises 100000 bytes, sends ten, and then sends nothing more, so only
             // the read limit can end the download.
             rig.host.settings.read_limit = 1s;
             rig.service.route("GET", "/q.tar.gz", [](const FakeRequest&) {
                 FakeResponse r;
                 r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
                 r.no_answer = true;
                 return r;
             });
         },
         [](InstallRig&) {
             return "The download stopped: nothing came from " + util::site_host() +
                    " for 2 minutes. Nothing was installed — try again.";
         }},
        {"an archive above the cap",
         [](InstallRig& rig) {
             // 64 * 1024 = 65536, the number in the expected sentence; the 100 * 1024 = 102400
             // bytes sent go past it even though the declared length is far larger.
             rig.host.settings.size_cap = 64 * 1024;
             rig.service.route("GET", "/q.tar.gz", [](const FakeRequest&) {
                 FakeResponse r;
                 r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(100 * 1024, 'x');
                 r.no_answer = true;  // the rest never comes: only the cap ends the download
                 return r;
             });
         },
         [](InstallRig&) {
             return std::string("The update is larger than 65536 bytes, more than Quillmere accepts. Nothing was installed.");
         }},
        {"an archive holding ../x",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"../x", Type::file, "evil"}}); },
         [&](InstallRig&) { return outside_sentence("../x"); }},
        {"an archive climbing out of the bundle",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"Quillmere.app/../../x", Type::file, "evil"}}); },
         [&](InstallRig&) { return outside_sentence("Quillmere.app/../../x"); }},
        {"an absolute path",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{outside.native(), Type::file, "evil"}}); },
         [&](InstallRig&) { return outside_sentence(outside.native()); }},
        {"a file beside the bundle",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"README", Type::file, "hi"}}); },
         [&](InstallRig&) { return outside_sentence("README"); }},
        {"a link to /etc",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"Quillmere.app/etc", Type::link, "/etc"}}); },
         [&](InstallRig&) { return "The update was refused: its archive holds Quillmere.app/etc, " + link_out; }},
        {"a relative link out, written through",
         [&](InstallRig& rig) {
             // The file entry's parent in the archive is the link entry, and this case expects an
             // error while unpacking, not a refusal sentence.
             rig.archive = with_extra(rig.ran, {{"Quillmere.app/up", Type::link, "../.."},
                                                {"Quillmere.app/up/x", Type::file, "evil"}});
         },
         [&](InstallRig&) {
             return std::string("The update couldn't be unpacked (Quillmere.app/up/x: Not a directory). Nothing was installed.");
         }},
        {"a relative link out, to nothing yet",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"Quillmere.app/Contents/up", Type::link, "../../y"}}); },
         [&](InstallRig&) { return "The update was refused: its archive holds Quillmere.app/Contents/up, " + link_out; }},
        {"a link out through another link",
         [&](InstallRig& rig) {
             // Read as text, Contents/../self/x/../.. ends back at the bundle's folder; once
             // `self` is followed to "." it reaches the folder that holds the bundle, so the link
             // check has to follow links and not just read the path.
             rig.archive = with_extra(rig.ran, {{"Quillmere.app/self", Type::link, "."},
                                                {"Quillmere.app/x/", Type::folder},
                                                {"Quillmere.app/Contents/out", Type::link, "../self/x/../.."}});
         },
         [&](InstallRig&) { return "The update was refused: its archive holds Quillmere.app/Contents/out, " + link_out; }},
        {"a FIFO",
         [&](InstallRig& rig) { rig.archive = with_extra(rig.ran, {{"Quillmere.app/pipe", Type::fifo}}); },
         [&](InstallRig&) {
             return std::string("The update was refused: its archive holds Quillmere.app/pipe, which is neither a "
                                "file, a folder nor a symbolic link. Nothing was installed.");
         }},
        {"a hard link",
         [&](InstallRig& rig) {
             // A hard link is refused with the same sentence as a FIFO.
             rig.archive = with_extra(rig.ran, {{"Quillmere.app/hard", Type::hardlink, "Quillmere.app/Contents/Resources/marker"}});
         },
         [&](InstallRig&) {
             return std::string("The update was refused: its archive holds Quillmere.app/hard, which is neither a "
                                "file, a folder nor a symbolic link. Nothing was installed.");
         }},
        {"no executable in the bundle",
         [&](InstallRig& rig) {
             // An archive with the bundle's folder but without its program.
             rig.archive = app_testing::make_archive({{"Quillmere.app/Contents/Resources/marker", Type::file, "x"}});
         },
         [&](InstallRig&) {
             return std::string(
                 "The update was refused: its archive has no Contents/MacOS/quillmere-app. Nothing was installed.");
         }},
        {"the bundle's folder a link to a bundle outside",
         [&](InstallRig& rig) {
             // A whole bundle outside, reached from the unpacking folder
             // opt/.Quillmere.app-update-XXXXXX.
             lay_out(app_testing::bundle_entries("0.7.1", rig.ran.native()), rig.home.file("elsewhere"));
             // Two levels up from the unpacking folder inside opt is the home folder, so this link
             // would put a whole bundle from outside in place of the new one.
             rig.archive = app_testing::make_archive({{"Quillmere.app", Type::link, "../../elsewhere/Quillmere.app"}});
         },
         [&](InstallRig&) {
             return std::string("The update was refused: its archive holds Quillmere.app, a link in place of the "
                                "bundle's folder. Nothing was installed.");
         }},
        {"an application that isn't executable",
         [&](InstallRig& rig) {
             auto entries = app_testing::bundle_entries("0.7.1", rig.ran.native());
             // entries[3] is the bundle's program, the same entry that the success test checks for
             // 0755.
             entries[3].mode = 0644;
             rig.archive = app_testing::make_archive(entries);
         },
         [&](InstallRig&) {
             return std::string("The update was refused: its Contents/MacOS/quillmere-app isn't executable. Nothing "
                                "was installed.");
         }},
        {"not an archive",
         [&](InstallRig& rig) { rig.archive = "just some signed bytes"; },
         [&](InstallRig&) {
             return std::string("The update couldn't be unpacked (Unrecognized archive format). Nothing was installed.");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so no case sees another's files, routes or state.
        InstallRig rig;
        const std::string before_archive = rig.archive;
        c.arrange(rig);
        if (rig.archive != before_archive) {  // a hostile archive, properly signed
            rig.serve(rig.archive);
            // A plain "version:0.7.1" comment with the trusted key; cases that call pend or serve
            // themselves leave rig.archive as it was, so their bad signature or body stays in
            // place.
            rig.pend(rig.key.sign(rig.archive, "version:0.7.1"));
        }
        // The whole opt tree before the install, to show that a refusal leaves every file as it
        // was.
        const auto before = app_testing::snapshot(rig.opt);
        testing::internal::CaptureStderr();
        update::install_now(rig.host);
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string sentence = c.sentence(rig);

        EXPECT_EQ(app_testing::snapshot(rig.opt), before);
        EXPECT_EQ(names_in(rig.opt), (std::vector<std::string>{"Quillmere.app"})) << "no folder is left behind";
        // Along with the check on opt's names, these cover the places that an escaping entry in
        // the table could have written to.
        EXPECT_FALSE(fs::exists(rig.home.file("x")));
        EXPECT_FALSE(fs::exists(outside));
        // The same sentence goes to stderr, to the one notification and to the menu line.
        EXPECT_EQ(errors, "quillmere-app: the update wasn't installed: " + sentence + "\n");
        EXPECT_EQ(rig.sink.notifications(), (std::vector<AppNotification>{{"Quillmere wasn't updated", sentence, "/"}}));
        EXPECT_EQ(rig.menu_text(), "Install Quillmere 0.7.1 again (" + sentence + ")");
        // The menu stays enabled and the update stays pending, so the user can try the install
        // again.
        EXPECT_TRUE(update::menu_line(rig.updates, rig.executable.native()).enabled);
        EXPECT_FALSE(rig.updates.installing.get());
        EXPECT_TRUE(rig.updates.pending.get());
        EXPECT_TRUE(rig.restarted().empty());
        EXPECT_FALSE(fs::exists(rig.ran)) << "no quillmere ran";
    }
}

TEST(UpdateInstall, ASwapThatFailsPutsTheOldBundleBack) {
    InstallRig rig;
    int renames = 0;
    // The second rename fails; a count of three and an unchanged snapshot show that one more
    // rename put the old bundle back.
    rig.host.rename = [&renames](const fs::path& from, const fs::path& to) {
        if (++renames == 2) return std::make_error_code(std::errc::permission_denied);
        return update::rename_path(from, to);
    };
    const auto before = app_testing::snapshot(rig.opt);
    testing::internal::CaptureStderr();
    update::install_now(rig.host);
    const std::string errors = testing::internal::GetCapturedStderr();
    // The sentence names the bundle's path and the system's error text.
    const std::string sentence = rig.bundle.native() + " couldn't be replaced (Permission denied). Nothing was installed.";
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(app_testing::snapshot(rig.opt), before);
    EXPECT_EQ(names_in(rig.opt), (std::vector<std::string>{"Quillmere.app"}));
    EXPECT_EQ(errors, "quillmere-app: the update wasn't installed: " + sentence + "\n");
    EXPECT_EQ(rig.menu_text(), "Install Quillmere 0.7.1 again (" + sentence + ")");
    EXPECT_TRUE(rig.restarted().empty());
}

TEST(UpdateInstall, AnUnwritableFolderGivesTheSystemsSentence) {
    InstallRig rig;
    // Tests run as root: a folder below a regular file is what cannot be written.
    write_file(rig.home.file("file"), "");
    // The executable's folders sit below a regular file, so the unpacking folder beside the bundle
    // can't be made, and the system's "Not a directory" comes through.
    const fs::path blocked = rig.home.file("file") / "Quillmere.app/Contents/MacOS/quillmere-app";
    rig.host.executable = blocked;
    testing::internal::CaptureStderr();
    update::install_now(rig.host);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "quillmere-app: the update wasn't installed: The update couldn't be unpacked beside " +
                          (rig.home.file("file") / "Quillmere.app").native() +
                          " (Not a directory). Nothing was installed.\n");
}

TEST(UpdateInstall, TheRestartHappensWhenTheResidentIsNotTakenOver) {
    InstallRig rig;
    auto entries = app_testing::bundle_entries("0.7.1", rig.ran.native());
    // entries[4] becomes a script that prints a reason and exits 1, so taking over the resident
    // fails.
    entries[4].content = "#!/bin/sh\necho 'the socket is busy' >&2\nexit 1\n";
    rig.archive = app_testing::make_archive(entries);
    rig.serve(rig.archive);
    rig.pend(rig.key.sign(rig.archive, "version:0.7.1"));
    testing::internal::CaptureStderr();
    update::install_now(rig.host);
    // The handover failure only goes to stderr with its reason; the new bundle stays installed and
    // the restart still happens.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillmere-app: after the update, the resident couldn't be replaced yet (the socket is busy); the "
              "restart tries again\n");
    EXPECT_EQ(read_file(rig.executable), "app 0.7.1\n");
    EXPECT_EQ(rig.restarted(), (std::vector<fs::path>{rig.executable}));
}

TEST(UpdateInstall, TheRestartRunsTheNewBundleInThisProcess) {
    InstallRig rig;
    auto entries = app_testing::bundle_entries("0.7.1", rig.ran.native());
    // The stub prints its own process id ($$) and its arguments.
    entries[3].content = "#!/bin/sh\necho \"stub $$ $*\"\n";  // the new quillmere-app
    rig.archive = app_testing::make_archive(entries);
    rig.serve(rig.archive);
    const std::string signature = rig.key.sign(rig.archive, "version:0.7.1");
    const std::string url = rig.service.url() + "/q.tar.gz";

    // The probe prints "probe" and its process id, then installs and restarts for real; a stub
    // line with the same id shows that the new program took over the probe's process.
    auto probe = util::run_capture(RESTART_PROBE_BIN, {rig.executable.native(), url, signature, rig.key.built_in()});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->exit_code, 0) << probe->errors;
    const std::string first = probe->output.substr(0, probe->output.find('\n'));
    ASSERT_TRUE(first.starts_with("probe ")) << probe->output;
    // Drops the six characters "probe ", leaving the id.
    const std::string pid = first.substr(6);
    EXPECT_EQ(probe->output, "probe " + pid + "\nstub " + pid + " " + rig.executable.native() + " " + url + " " +
                                 signature + " " + rig.key.built_in() + "\n")
        << "the stub runs in the probe's process, with the probe's arguments";
    EXPECT_EQ(read_file(rig.ran), "0.7.1 ensure-resident --exact\n");
}

TEST(UpdateInstall, StartsOnlyWhenItCanAndOnlyOnce) {
    {
        SCOPED_TRACE("twice in quick succession");
        InstallRig rig;
        rig.service.route("GET", "/q.tar.gz", [archive = rig.archive](const FakeRequest&) {
            auto r = FakeResponse::text(200, archive);
            // The delay keeps the first install downloading while the second call is made.
            r.delay = 500ms;
            return r;
        });
        std::thread first([&] { update::install_now(rig.host); });
        // Waits until the first download has reached the service, so the second call comes while
        // the first install is still running.
        ASSERT_TRUE(rig.service.wait_for_requests(1, 10s));
        update::install_now(rig.host);  // ends at once: the first still runs
        first.join();
        EXPECT_EQ(rig.service.request_count(), 1u);
        EXPECT_EQ(rig.restarted().size(), 1u);
    }
    {
        SCOPED_TRACE("nothing pending");
        InstallRig rig;
        // With nothing pending, install_now neither downloads nor hands anything to the sink.
        rig.updates.pending.set(std::nullopt);
        rig.updates.pending_version.set(std::nullopt);
        update::install_now(rig.host);
        EXPECT_EQ(rig.service.request_count(), 0u);
        EXPECT_TRUE(rig.sink.handed().empty());
    }
    // A build folder and a mounted volume: paths from which the menu line must offer no install
    // and must give the not_installable text.
    for (const char* executable : {"/work/build/quillmere-app/quillmere-app",
                                   "/Volumes/Quillmere/Quillmere.app/Contents/MacOS/quillmere-app"}) {
        SCOPED_TRACE(executable);
        InstallRig rig;
        rig.host.executable = executable;
        update::install_now(rig.host);
        EXPECT_EQ(rig.service.request_count(), 0u);
        EXPECT_TRUE(rig.sink.handed().empty());
        const auto line = update::menu_line(rig.updates, executable);
        EXPECT_FALSE(line.enabled);
        EXPECT_EQ(line.text, *update::not_installable(executable));
    }
}

}  // namespace
