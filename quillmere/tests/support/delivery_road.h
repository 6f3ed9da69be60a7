#pragma once
// The road of a wake that nobody takes, end to end: the real resident
// signed in to the service stand-in with "adopt", the stand-in `claude` as
// QUILLMERE_CLAUDE, and subscriptions made as from inside Claude Code
// sessions whose transcripts lie in a configuration folder of the test's own.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_claude.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace testing_support {

class DeliveryRoad {
public:
    DeliveryRoad();
    ~DeliveryRoad();

    // The resident's environment: the service, no gather, quiet or grace
    // time, the stand-in `claude`, and `extra` on top.
    std::map<std::string, std::string> resident_env(const std::map<std::string, std::string>& extra = {}) const;
    // Starts the resident and signs it in to the Personal space; false when
    // the sign-in failed.
    bool start(const std::map<std::string, std::string>& extra = {});
    // Kills the resident with SIGKILL.
    void kill_resident();

    // The session's transcript in the configuration folder.
    std::filesystem::path transcript_of(const std::string& session) const;
    // The session's folder and a transcript whose last user turn ran in `mode`.
    std::filesystem::path session_folder(const std::string& session, const std::string& mode);
    // `quillmere subscribe type=test` run inside the session, with the extra
    // words; the new id, empty when none was printed.
    std::string subscribe(const std::string& session, const std::vector<std::string>& extra = {});
    // `quillmere` with the words, as from a terminal outside Claude Code.
    ProgramResult command(const std::vector<std::string>& words) const;
    // Pushes a wake for the subscription once the newest stream holds it,
    // with the delivery's "fields".
    void push_wake(const std::string& id, const std::string& sub, const std::string& text = "CI failed on main",
                   const util::Json& fields = util::Json{{"events", util::Json::array()}});
    // Stops the resident the way a person would, its state saved.
    void stop();

    // The resident's state.json.
    util::Json state() const;
    // The newest wake-log entry and the queue item of the delivery (null when none).
    util::Json log_entry(const std::string& id) const;
    util::Json item(const std::string& id) const;
    // The delivery's newest wake-log entry once its outcome is the one given
    // (as it stands at the limit otherwise).
    util::Json entry_when(const std::string& id, const std::string& outcome,
                          std::chrono::milliseconds limit = 20s) const;
    // The first attention entry about `what`; null when there is none.
    util::Json attention(const std::string& what) const;
    // The outcome acknowledgements the service received.
    std::vector<util::Json> acks() const;
    // Waits for an acknowledgement of the delivery with the outcome.
    bool wait_for_ack(const std::string& id, const std::string& outcome, std::chrono::milliseconds limit = 20s) const;
    // The stand-in's calls whose first word is `word` ("agents", "-p", "--version").
    std::vector<util::Json> calls(const std::string& word) const;

    TempHome home;
    FakeService service;
    FakeRest rest{service};
    FakeStream stream{service};
    FakeClaude fake;
    std::filesystem::path config;  // the sessions' Claude Code configuration folder
    std::unique_ptr<Program> resident;
};

// A named pipe that the stand-in's "waitFifo" step reads until released: we
// hold a writing end open, so its reads wait.
class Gate {
public:
    explicit Gate(std::filesystem::path path);
    ~Gate();
    const std::filesystem::path& path() const { return path_; }
    // Lets every reader go on: the pipe reaches its end.
    void release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace testing_support
