/*
 * Ties each agent name to a run_agent instantiation for its config and class, so a caller holding
 * an entry can run an action through one plain function pointer without knowing either type.
 */
#include "agents.hpp"

#include "filesystem.hpp"
#include "guard.hpp"
#include "hyper_v.hpp"
#include "ipaddr2.hpp"
#include "mssql_server_attach_database.hpp"
#include "velk.hpp"
#include "windows_service.hpp"
#include "windows_share.hpp"

namespace kolvar {

std::span<const AgentEntry> agent_table() {
  static constexpr AgentEntry table[] = {
      {"velk", &run_agent<VelkConfig, Velk>},
      {"guard", &run_agent<GuardConfig, Guard>},
      {"hyper-v", &run_agent<HyperVConfig, HyperV>},
      {"filesystem", &run_agent<FilesystemConfig, Filesystem>},
      {"ipaddr2", &run_agent<IPAddr2Config, IPAddr2>},
      {"mssql-server-attach-database",
       &run_agent<MSSQLServerAttachDatabaseConfig, MSSQLServerAttachDatabase>},
      {"windows-service", &run_agent<WindowsServiceConfig, WindowsService>},
      {"windows-share", &run_agent<WindowsShareConfig, WindowsShare>},
  };
  // The table has static storage, so the returned span stays valid.
  return table;
}

}  // namespace kolvar
