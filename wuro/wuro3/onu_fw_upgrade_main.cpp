// onu_fw_upgrade: firmware downloads to ONUs from the command line, and the
// helper program the upgrade manager starts for each process-mode job.

#include "wuro/wuro3/upgrade_manager_cli.h"

int main(int argc, char** argv) { return wuro::onu_fw_upgrade_main(argc, argv, wuro::UpgradeCliSettings{}); }
