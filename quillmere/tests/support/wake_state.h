#pragma once
// A resident state in a temporary data folder for tests of the wake parts:
// spaces can be given a live service link whose queued messages the test
// reads, and the events of the change channel are collected.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resident/state/link.h"
#include "resident/state/signals.h"
#include "resident/state/state.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace testing_support {

class WakeState {
public:
    explicit WakeState(resident::PersistedState persisted = {});

    resident::ResidentState& operator*() { return *state; }
    resident::ResidentState* operator->() { return state.get(); }

    // Gives the space a live connection.
    void connect(const std::string& space);
    // The texts queued on the space's connection since the last call.
    std::vector<std::string> sent(const std::string& space);
    // The parsed messages, likewise.
    std::vector<util::Json> sent_json(const std::string& space);
    // The events sent on the change channel since the last call.
    std::vector<util::Json> events();
    // A copy of the persisted core.
    resident::PersistedState core();

    TempHome home;
    std::shared_ptr<resident::ResidentState> state;

private:
    struct Live {
        resident::OutgoingSender sender;
        resident::OutgoingReceiver receiver;
    };
    std::map<std::string, Live> live_;
    std::optional<resident::Broadcast::Receiver> events_;
};

// A delivery through the intake as the service connection takes it in:
// taken in, written, then announced. Whether its receipt would go out (a
// usable id, and the write worked).
bool take_in(resident::ResidentState& state, std::string_view space, const util::Json& delivery);

// Waits until every save asked for so far has been written (or failed).
void wait_for_writes(resident::ResidentState& state);

// A queue item as the intake files it, for seeding a state.
util::Json queued_item(const std::string& id, const std::string& space, const std::string& sub,
                       const util::Json& session, std::int64_t at, const std::string& kind = "wake");

}  // namespace testing_support
