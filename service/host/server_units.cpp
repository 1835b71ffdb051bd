/*
 * Keeps the start and stop steps of the server as data: one table of stores to connect, one of
 * stores to disconnect and one of function modules to create. The rows hold pointers to functions,
 * so nothing is connected or created here; that happens when a caller walks a table and calls
 * them. The tables are visible outside only as spans.
 */
#include "service/host/server_units.h"

#include "service/functions/access_list_modules.h"
#include "service/functions/audit_module.h"
#include "service/functions/history_status_config_modules.h"
#include "service/functions/login_modules.h"
#include "service/functions/lynx_module.h"
#include "service/functions/main_service_module.h"
#include "service/stores/audit_store.h"
#include "service/stores/history_store.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "service/stores/users_store.h"

namespace vlm::host {

namespace {

// The sessions row has a null connect function, so whoever walks the table must test for null
// before calling. It still carries its own progress and error texts. The {} in each error text is
// the place for the reason.
const TStoreUnit kStoresToConnect[] = {
    {"TServerDataModule.StartVLMServer - connecting to DB...", DBStatus::DBConnect,
     "Unable to create or open server status database: {}"},
    {"TServerDataModule.StartVLMServer - setting up DB...", nullptr, "Unable to create or open sessions database: {}"},
    {{}, DBIPAddresses::DBConnect, "Unable to create or open IP addresses database: {}"},
    {{}, DBHostnames::DBConnect, "Unable to create or open hostnames database: {}"},
    {{}, DBUsers::DBConnect, "Unable to create or open users database: {}"},
    {{}, DBHistory::DBConnect, "Unable to create or open history database: {}"},
    {{}, DBUniqueLYNX::DBConnect, "Unable to create or open Velmora Lynx unique instances database: {}"},
    {{}, DBAudit::DBConnect, "Unable to create or open audit database: {}"},
};

// Has seven entries against eight rows above, because the sessions row has no function to pair
// with. A new store needs an entry in both tables.
void (*const kStoresToDisconnect[])() = {
    DBIPAddresses::DBDisconnect, DBHostnames::DBDisconnect,  DBStatus::DBDisconnect, DBUsers::DBDisconnect,
    DBHistory::DBDisconnect,     DBUniqueLYNX::DBDisconnect, DBAudit::DBDisconnect,
};

// The status page comes first and is the server core's own.
const TModuleUnit kModulesToCreate[] = {
    {"THistoryDataModule", CreateModule<THistoryDataModule>, 1},
    {"THostnameDataModule", CreateModule<THostnameDataModule>, 3},
    {"TIPServiceDataModule", CreateModule<TIPServiceDataModule>, 4},
    {"TStatusDataModule", CreateModule<TStatusDataModule>, 2},
    {"TLoginDataModule", CreateModule<TLoginDataModule>, 5},
    {"TConfigDataModule", CreateModule<TConfigDataModule>, 6},
    {"TMainServiceDataModule", CreateModule<TMainServiceDataModule>, 8},
    {"TLYNXDataModule", CreateModule<TLYNXDataModule>, 9},
    {"TSessionDataModule", CreateModule<TSessionDataModule>, 7},
    {"TAuditDataModule", CreateModule<TAuditDataModule>, 10},
};

}  // namespace

// The span views a static array, so it stays valid after the return and takes its length from the
// table.
std::span<const TStoreUnit> StoresToConnect() { return kStoresToConnect; }
std::span<void (*const)()> StoresToDisconnect() { return kStoresToDisconnect; }
// Row order and the number in each row differ: TStatusDataModule stands fourth but has free rank
// 2. Keep the ranks distinct when adding a module.
std::span<const TModuleUnit> ModulesToCreate() { return kModulesToCreate; }

}  // namespace vlm::host
