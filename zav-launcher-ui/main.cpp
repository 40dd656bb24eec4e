// The executable: everything happens in launcher_main.

#include "zav-launcher-ui/main/launcher_main.h"

int main(int argc, char** argv) { return zav_launcher_ui::launcher_main(argc, argv); }
