// filtrum: the spam filter that runs in the background with a tray icon.
#include "app/Filtrum.h"

int main(int argc, char** argv) {
    return RunFiltrum(argc, argv);
}
