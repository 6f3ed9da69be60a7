// quillmere-app: the desktop application.
#include "main/desktop/shell.h"

int main(int argc, char** argv) { return quillmere_app::run_program(argc, argv); }
