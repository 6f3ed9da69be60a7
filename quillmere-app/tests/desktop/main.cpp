// The desktop tests run inside a display (with-desktop.sh): GTK first.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run the desktop tests under with-desktop.sh\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
