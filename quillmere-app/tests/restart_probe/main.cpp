// restart_probe EXECUTABLE ARCHIVE_URL SIGNATURE PUBLIC_KEY
//
// Prints "probe {pid}", then installs version 0.7.1 from the archive into the
// bundle that holds EXECUTABLE, as an application running from there would,
// and restarts into it. Returns only when the installation or the restart
// failed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/recording_sink.h"
#include "update/install.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: restart_probe EXECUTABLE ARCHIVE_URL SIGNATURE PUBLIC_KEY\n");
        return 2;
    }
    std::printf("probe %d\n", static_cast<int>(::getpid()));
    namespace update = quillmere_app::update;
    app_testing::RecordingSink sink;
    quillmere_app::Shared shared;
    update::Updates updates;
    updates.pending.set(update::PendingUpdate{"0.7.1", argv[2], argv[3]});
    updates.pending_version.set("0.7.1");
    update::Host host{{sink, shared}, updates};
    host.executable = std::filesystem::path(argv[1]);
    host.settings.public_key = argv[4];
    update::install_now(host);
    return 1;
}
