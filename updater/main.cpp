// ctlsync brings "control.fle" in the current directory up to date. It reads
// no command line; DD_DIR is its only setting.
#include "services/platform.h"
#include "updater/updater.h"

int main() { return ctlsync::RunUpdater(ctlsync::SystemPlatform()); }
