/*
 * Builds a full delivery path for end-to-end tests: a temporary home, a fake service with rest and
 * stream sides, a fake Claude program, and a resident Program started with an environment pointing
 * at all of them. Helpers run the command line (command, subscribe) and push wakes over the stream
 * once the resident holds the subscription. They read back state.json (queue, wakelog, attention),
 * the acknowledgements on the stream and the fake's recorded calls. Gate makes a FIFO, keeps it
 * open until release or destruction, and removes the file on destruction.
 */
#include "support/delivery_road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/signed_in.h"
#include "util/files.h"
#include "util/text.h"

using util::Json;

namespace testing_support {

// Claude Code's configuration goes under home/cc. The run, tmp and cctmp folders are made here
// because resident_env points session-socket lookups at them.
DeliveryRoad::DeliveryRoad() : config(home.path() / "cc") {
    for (const char* folder : {"run", "tmp", "cctmp"}) std::filesystem::create_directories(home.path() / folder);
}

DeliveryRoad::~DeliveryRoad() { stop(); }

// Uses a zero timeout, so nothing happens when no resident is listening. Otherwise it asks the
// resident to stop and waits until its socket file is gone. The destructor calls this, so a
// started resident does not outlive the object.
void DeliveryRoad::stop() {
    if (auto client = Client::connect(socket_in(home.path()), 0ms)) {
        client->request({{"op", "stop"}, {"id", 1}});
        wait_until([&] { return !std::filesystem::exists(socket_in(home.path())); });
    }
}

std::map<std::string, std::string> DeliveryRoad::resident_env(const std::map<std::string, std::string>& extra) const {
    // The quiet, gather and resume-grace times are zero, and Claude search is off.
    // XDG_RUNTIME_DIR, TMPDIR and CLAUDE_CODE_TMPDIR point into the home.
    std::map<std::string, std::string> env = {
        {"QUILLMERE_SERVICE", service.url()},        {"QUILLMERE_SITE", service.url()},
        {"QUILLMERE_QUIET_MS", "0"},                 {"QUILLMERE_GATHER_MS", "0"},
        {"QUILLMERE_RESUME_GRACE_MS", "0"},          {"QUILLMERE_CLAUDE", FakeClaude::program().string()},
        {"QUILLMERE_CLAUDE_SEARCH", "0"},
        // Where Claude Code's session sockets are looked for: nothing of the
        // machine's own counts.
        {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
        {"TMPDIR", (home.path() / "tmp").string()},
        {"CLAUDE_CODE_TMPDIR", (home.path() / "cctmp").string()},
    };
    // Entries in extra override the defaults by name.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

bool DeliveryRoad::start(const std::map<std::string, std::string>& extra) {
    // Starts the resident, then adopts the personal space as Ada with a token issued by the fake
    // rest side. The result is whether the adoption reply had ok true.
    resident = std::make_unique<Program>(home.path(), resident_options({.env = resident_env(extra)}));
    const Json reply = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url());
    return util::json_true(reply, "ok");
}

void DeliveryRoad::kill_resident() {
    if (resident) resident->kill_now();
}

std::filesystem::path DeliveryRoad::transcript_of(const std::string& session) const {
    // For session "a1", this gives cc/projects/-w-a1/a1.jsonl, matching the w-a1 folder made by
    // session_folder.
    return config / "projects" / ("-w-" + session) / (session + ".jsonl");
}

std::filesystem::path DeliveryRoad::session_folder(const std::string& session, const std::string& mode) {
    const auto folder = home.path() / ("w-" + session);
    std::filesystem::create_directories(folder);
    // Writes a single user turn with the given permission mode, which is enough for the transcript
    // to exist.
    const Json turn = {{"type", "user"}, {"isSidechain", false}, {"permissionMode", mode}, {"message", "hello"}};
    write_file(transcript_of(session), util::dump(turn) + "\n");
    return folder;
}

ProgramResult DeliveryRoad::command(const std::vector<std::string>& words) const {
    ProgramRun run;
    run.args = words;
    // Runs outside any Claude Code session: the team, resume turn, session id, CLAUDECODE and
    // config dir variables get nullopt.
    run.env = {{"QUILLMERE_TOKEN_STORE", "file"},         {"QUILLMERE_SERVICE", service.url()},
               {"QUILLMERE_SITE", service.url()},         {"QUILLMERE_TEAM", std::nullopt},
               {"QUILLMERE_RESUME_TURN", std::nullopt},   {"CLAUDE_CODE_SESSION_ID", std::nullopt},
               {"CLAUDECODE", std::nullopt},              {"CLAUDE_CONFIG_DIR", std::nullopt}};
    return run_program(run);
}

std::string DeliveryRoad::subscribe(const std::string& session, const std::vector<std::string>& extra) {
    ProgramRun run;
    run.args = {"subscribe", "type=test", "--folder", (home.path() / ("w-" + session)).string()};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    // Unlike command, this runs as if inside session's Claude Code: CLAUDECODE is 1, the session
    // id is set and the config dir is this road's. It returns the trimmed output on exit 0 and an
    // empty string on any other exit.
    run.env = {{"QUILLMERE_TOKEN_STORE", "file"},       {"QUILLMERE_SERVICE", service.url()},
               {"QUILLMERE_SITE", service.url()},       {"QUILLMERE_TEAM", std::nullopt},
               {"QUILLMERE_RESUME_TURN", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", session},
               {"CLAUDECODE", "1"},                     {"CLAUDE_CONFIG_DIR", config.string()},
               {"QUILLMERE_CLAUDE", FakeClaude::program().string()}};
    const ProgramResult result = run_program(run);
    return result.code == 0 ? util::trim(result.out) : std::string();
}

void DeliveryRoad::push_wake(const std::string& id, const std::string& sub, const std::string& text,
                             const Json& fields) {
    // Waits for the resident's stream connection, then looks only at frames from the newest
    // connection. It waits there for a hold message whose subscriptions mention sub, so the
    // delivery is pushed only once the resident holds it.
    stream.wait_for_accepted(1, 10s);
    const std::uint64_t newest = stream.accepted();
    stream.wait_for([&](const std::vector<StreamFrame>& frames) {
        for (const auto& frame : frames) {
            if (frame.connection != newest) continue;
            const Json message = frame.json();
            if (util::json_str(message, "type") == "hold" && util::dump(message["subscriptions"]).find(sub) != std::string::npos)
                return true;
        }
        return false;
    }, 10s);
    stream.push({{"type", "delivery"},
                 {"id", id},
                 {"subscription", sub},
                 {"kind", "wake"},
                 {"reason", "event"},
                 {"lines", text},
                 {"fields", fields}});
}

Json DeliveryRoad::state() const {
    // A missing or unparsable state.json reads as an empty object.
    return util::parse_json(read_file(home.file("state.json"))).value_or(Json::object());
}

Json DeliveryRoad::log_entry(const std::string& id) const {
    const Json file = state();
    const Json* log = util::field(file, "wakelog");
    if (log == nullptr || !log->is_array()) return nullptr;
    // Searches from the end, so the newest log entry with that id is returned.
    for (auto it = log->rbegin(); it != log->rend(); ++it)
        if (util::json_str(*it, "id") == id) return *it;
    return nullptr;
}

Json DeliveryRoad::item(const std::string& id) const {
    const Json file = state();
    const Json* queue = util::field(file, "queue");
    if (queue == nullptr || !queue->is_array()) return nullptr;
    for (const auto& item : *queue)
        if (util::json_str(item, "id") == id) return item;
    return nullptr;
}

Json DeliveryRoad::entry_when(const std::string& id, const std::string& outcome,
                              std::chrono::milliseconds limit) const {
    Json found;
    // Polls until the entry has the outcome or the limit passes. On timeout it returns whatever
    // was last seen, which may be null or another outcome.
    wait_until(
        [&] {
            found = log_entry(id);
            return util::json_str(found, "outcome") == outcome;
        },
        limit);
    return found;
}

Json DeliveryRoad::attention(const std::string& what) const {
    const Json file = state();
    for (const auto& entry : file["attention"])
        if (util::json_str(entry, "what") == what) return entry;
    return nullptr;
}

std::vector<Json> DeliveryRoad::acks() const {
    std::vector<Json> found;
    for (const auto& message : stream.messages())
        if (util::json_str(message, "type") == "ack" && util::field(message, "outcome") != nullptr)
            found.push_back(message);
    return found;
}

bool DeliveryRoad::wait_for_ack(const std::string& id, const std::string& outcome,
                                std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            for (const auto& ack : acks())
                if (util::json_str(ack, "id") == id && util::json_str(ack, "outcome") == outcome) return true;
            return false;
        },
        limit);
}

std::vector<Json> DeliveryRoad::calls(const std::string& word) const {
    std::vector<Json> found;
    for (const auto& call : fake.calls()) {
        const Json* argv = util::field(call, "argv");
        // argv[1] is the subcommand word the fake program was called with.
        if (argv != nullptr && argv->size() > 1 && (*argv)[1] == word) found.push_back(call);
    }
    return found;
}

Gate::Gate(std::filesystem::path path) : path_(std::move(path)) {
    // The FIFO is readable and writable only by its owner. A failed mkfifo, for example on an
    // existing path, throws.
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opening the FIFO read-write avoids waiting for a peer to open the other end.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
}

Gate::~Gate() {
    // Closes first, then removes the path, ignoring errors. release sets fd_ to -1, so a second
    // call is harmless.
    release();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void Gate::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace testing_support
